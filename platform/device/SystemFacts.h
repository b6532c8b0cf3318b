#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::platform {

// One entry of the system's interface-address list.
struct InterfaceAddress {
    std::string name;
    bool hasAddress = false;
    bool linkLayer = false;                     // a link-layer (packet) address
    std::vector<std::uint8_t> hardwareAddress;  // its bytes, when link-layer
};

// The raw machine readings behind the device facts. Each reading is taken
// afresh on every call; callable from any thread.
class SystemFacts {
public:
    virtual ~SystemFacts() = default;

    // In the order the system gives them; nothing when the list cannot be read.
    virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const = 0;
    // The os-release file's text.
    virtual std::optional<std::string> osRelease() const = 0;
    // The kernel release (uname).
    virtual std::optional<std::string> kernelRelease() const = 0;
    // The DMI product name's raw bytes.
    virtual std::optional<std::string> productName() const = 0;
    // The DMI system vendor's raw bytes.
    virtual std::optional<std::string> systemVendor() const = 0;
    // The machine id file's text.
    virtual std::optional<std::string> machineId() const = 0;
    // The machine-info file's text (where the desktop keeps the pretty host name).
    virtual std::optional<std::string> machineInfo() const = 0;
    // The kernel's host name (uname).
    virtual std::optional<std::string> nodeName() const = 0;
};

// The readings of this Linux machine: getifaddrs, /etc/os-release (or
// /usr/lib/os-release), uname, /sys/class/dmi/id/product_name and sys_vendor,
// /etc/machine-id, /etc/machine-info.
class LinuxSystemFacts final : public SystemFacts {
public:
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override;
    std::optional<std::string> osRelease() const override;
    std::optional<std::string> kernelRelease() const override;
    std::optional<std::string> productName() const override;
    std::optional<std::string> systemVendor() const override;
    std::optional<std::string> machineId() const override;
    std::optional<std::string> machineInfo() const override;
    std::optional<std::string> nodeName() const override;
};

// Fixed readings, for tests.
struct FixedSystemFacts final : SystemFacts {
    std::optional<std::vector<InterfaceAddress>> interfaces;
    std::optional<std::string> osReleaseText;
    std::optional<std::string> kernel;
    std::optional<std::string> product;
    std::optional<std::string> vendor;
    std::optional<std::string> machine;
    std::optional<std::string> machineInfoText;
    std::optional<std::string> node;

    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override { return interfaces; }
    std::optional<std::string> osRelease() const override { return osReleaseText; }
    std::optional<std::string> kernelRelease() const override { return kernel; }
    std::optional<std::string> productName() const override { return product; }
    std::optional<std::string> systemVendor() const override { return vendor; }
    std::optional<std::string> machineId() const override { return machine; }
    std::optional<std::string> machineInfo() const override { return machineInfoText; }
    std::optional<std::string> nodeName() const override { return node; }
};

}  // namespace korvalinth::platform
