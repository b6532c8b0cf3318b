/*
 * Reads machine facts straight from the kernel and from small system files, keeping nothing
 * between calls. A reading that fails gives nothing, and texts are passed on raw, so callers do
 * any parsing and trimming, such as of a final newline.
 */
#include "platform/device/SystemFacts.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace korvalinth::platform {

namespace {

std::optional<std::string> fileText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // An empty file gives an empty text; only a file that cannot be opened or read gives nothing.
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> LinuxSystemFacts::interfaceAddresses() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // Frees the list on every way out, also when building the result throws. The entries below
    // copy what they need, as the names and addresses belong to this list.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

    std::vector<InterfaceAddress> result;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        InterfaceAddress entry;
        entry.name = item->ifa_name != nullptr ? item->ifa_name : "";
        // The system may list an interface without an address, so the pointer is tested before its
        // family is read.
        entry.hasAddress = item->ifa_addr != nullptr;
        if (entry.hasAddress && item->ifa_addr->sa_family == AF_PACKET) {
            entry.linkLayer = true;
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            // The reported length is capped at the size of the array, 8 bytes: an Ethernet address
            // gives 6, a 20-byte one is cut to 8.
            const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
            entry.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::optional<std::string> LinuxSystemFacts::osRelease() const {
    // The second path is tried only when the first file cannot be read, not when it is empty.
    if (auto text = fileText("/etc/os-release")) return text;
    return fileText("/usr/lib/os-release");
}

std::optional<std::string> LinuxSystemFacts::kernelRelease() const {
    utsname name{};
    if (::uname(&name) != 0) return std::nullopt;
    return std::string(name.release);
}

std::optional<std::string> LinuxSystemFacts::productName() const {
    return fileText("/sys/class/dmi/id/product_name");
}

std::optional<std::string> LinuxSystemFacts::systemVendor() const {
    return fileText("/sys/class/dmi/id/sys_vendor");
}

std::optional<std::string> LinuxSystemFacts::machineId() const { return fileText("/etc/machine-id"); }

std::optional<std::string> LinuxSystemFacts::machineInfo() const { return fileText("/etc/machine-info"); }

std::optional<std::string> LinuxSystemFacts::nodeName() const {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.nodename);
}

}  // namespace korvalinth::platform
