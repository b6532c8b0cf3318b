/*
 * Checks what DeviceInfo, installId and randomCode answer. Most DeviceInfo tests put canned texts
 * or interface lists into a FixedSystemFacts, pass it through withFacts and compare one answer
 * with a table. A few build a default DeviceInfo instead and hold it against the running system,
 * asked through ioctl or libsystemd. installId runs against a fresh MemoryDefaults for each case,
 * so reading, replacing and storing the id can all be seen. randomCode has no fixed answer, so its
 * symbols are counted and judged statistically.
 */
#include "core/device/DeviceInfo.h"
#include "platform/defaults/MemoryDefaults.h"

#include <gtest/gtest.h>
#include <systemd/sd-id128.h>

#include <array>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

namespace korvalinth {
namespace {

using platform::FixedSystemFacts;
using platform::InterfaceAddress;

// Takes the facts by value, so each DeviceInfo owns a copy and a test may go on changing and
// reusing its own facts.
DeviceInfo withFacts(FixedSystemFacts facts) { return DeviceInfo(std::make_shared<FixedSystemFacts>(std::move(facts))); }

// The two flags say that the entry has an address and that it is a link-layer one. Both are set
// only here, so only these entries can yield a MAC address.
InterfaceAddress link(std::string name, std::vector<std::uint8_t> bytes) {
    return {std::move(name), true, true, std::move(bytes)};
}
// Has an address, but of another family, so there are no hardware bytes to read.
InterfaceAddress inet(std::string name) { return {std::move(name), true, false, {}}; }
InterfaceAddress bare(std::string name) { return {std::move(name), false, false, {}}; }

// Bytes below 0x10 and bytes with letters make the expected text, 0a:b0:0c:01:02:ff, pin two
// lower-case digits for each byte.
const std::vector<std::uint8_t> kWired = {0x0a, 0xb0, 0x0c, 0x01, 0x02, 0xff};
const std::vector<std::uint8_t> kWireless = {0x5c, 0x87, 0x9c, 0x10, 0x20, 0x30};

// Order in the list decides, not the name or the kind of interface: with wlp2s0 before enp3s0 the
// wireless address is the answer.
TEST(DeviceInfoTest, PrimaryMacAddressIsTheFirstSuitableInterfaceInSystemOrder) {
    struct Case {
        const char* label;
        // No value stands for a list that could not be read, as opposed to an empty one. Both must
        // end in no address.
        std::optional<std::vector<InterfaceAddress>> interfaces;
        std::optional<std::string> expected;
    };
    // The virtual interfaces carry well-formed addresses, so only their names can rule them out.
    // The odd addresses sit on names that do not explain the refusal by themselves: eth0 is all
    // zero, ib0 has 20 bytes and eth1 has 5, so eth2 is the first with six bytes that are not all
    // zero.
    const std::vector<Case> cases = {
        {"loopback, bridge, then wired",
         std::vector{link("lo", {0, 0, 0, 0, 0, 0}), link("br0", kWireless), link("enp3s0", kWired)},
         "0a:b0:0c:01:02:ff"},
        {"entries without an address or of another family come first",
         std::vector{bare("wlp2s0"), inet("wlp2s0"), link("wlp2s0", kWireless), link("enp3s0", kWired)},
         "5c:87:9c:10:20:30"},
        {"virtual interfaces are passed over",
         std::vector{link("docker0", kWired), link("virbr0", kWired), link("veth12ab", kWired),
                     link("br-5d1e2f", kWired), link("tun0", kWired), link("tap1", kWired),
                     link("wlan0", kWireless)},
         "5c:87:9c:10:20:30"},
        {"zero and odd-length addresses are passed over",
         std::vector{link("eth0", {0, 0, 0, 0, 0, 0}), link("wg0", {}), link("ib0", std::vector<std::uint8_t>(20, 7)),
                     link("eth1", {1, 2, 3, 4, 5}), link("eth2", kWired)},
         "0a:b0:0c:01:02:ff"},
        {"no suitable interface", std::vector{link("lo", {0, 0, 0, 0, 0, 0}), inet("eth0"), link("veth0", kWired)},
         std::nullopt},
        {"an empty list", std::vector<InterfaceAddress>{}, std::nullopt},
        {"the list cannot be read", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FixedSystemFacts facts;
        facts.interfaces = c.interfaces;
        EXPECT_EQ(withFacts(facts).primaryMACAddress(), c.expected);
    }
}

// Asks only that the address is among those the kernel reports, not that it is the first, so the
// test does not depend on the order in which if_nameindex lists the interfaces.
TEST(DeviceInfoTest, PrimaryMacAddressOnThisMachineIsOneOfItsInterfaceAddresses) {
    const auto mac = DeviceInfo().primaryMACAddress();
    ASSERT_TRUE(mac.has_value()) << "the test environment has a link-layer interface besides lo";
    // The hardware addresses of this network namespace's interfaces, asked
    // for one by one.
    std::vector<std::string> addresses;
    // The socket is only a handle for the interface ioctl; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct if_nameindex* names = ::if_nameindex();
    ASSERT_NE(names, nullptr);
    // The array has no length; an entry with index 0 ends it.
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", n->if_name);
        // An interface that gives no hardware address, or has gone since it was listed, is left
        // out instead of failing the test.
        if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) continue;
        // sa_data holds plain char, which may be signed. Read that way, 0xb0 would be widened to a
        // negative int and print as ffffffb0.
        const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        // Six digit pairs, five colons and the closing NUL: 12 + 5 + 1 = 18.
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        addresses.push_back(text);
    }
    ::if_freenameindex(names);
    ::close(fd);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), *mac), addresses.end()) << *mac;
}

TEST(DeviceInfoTest, OsVersionHasThreePartsFromOsReleaseElseTheKernel) {
    struct Case {
        std::optional<std::string> osRelease;
        std::optional<std::string> kernel;
        std::string expected;
    };
    const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                               "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n";
    // The kernel counts only when VERSION_ID is missing or has no number, as with "rolling". The
    // key must match as a whole, so XVERSION_ID and VERSION_ID_LIKE are passed over and
    // 6.18.44-fc-v4990 is read up to 44. Quotes of either kind and a trailing carriage return are
    // not part of the value.
    const std::vector<Case> cases = {
        {debian, "6.1.0-18-amd64", "12.0.0"},
        {"NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", std::nullopt, "22.4.0"},
        {"VERSION_ID='3.19.1'", std::nullopt, "3.19.1"},
        {"VERSION_ID=1.2.3.4\r\n", std::nullopt, "1.2.3"},
        {"NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n", "6.1.0-18-amd64", "6.1.0"},
        {"XVERSION_ID=9\nVERSION_ID_LIKE=8\n", "6.18.44-fc-v4990", "6.18.44"},
        {"VERSION_ID=rolling\n", "5.10", "5.10.0"},
        {std::nullopt, "6.7", "6.7.0"},
        {std::nullopt, "unknown", "0.0.0"},
        {std::nullopt, std::nullopt, "0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease.value_or("(no os-release)") + " / " + c.kernel.value_or("(no kernel)"));
        FixedSystemFacts facts;
        facts.osReleaseText = c.osRelease;
        facts.kernel = c.kernel;
        EXPECT_EQ(withFacts(facts).osVersionString(), c.expected);
    }
}

// An empty PRETTY_NAME counts as missing. The fallback then ignores NAME and puts "Linux" before
// the three-part version, so NAME=Arch with kernel 6.7.2-arch1 gives "Linux 6.7.2".
TEST(DeviceInfoTest, OsPrettyNameIsTheSystemsOwnElseLinuxAndTheVersion) {
    const struct {
        std::optional<std::string> osRelease, kernel;
        std::string expected;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "6.1.0",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\r\n", std::nullopt, "Fedora Linux 39 (Workstation Edition)"},
        {"PRETTY_NAME=\"\"\nVERSION_ID=22.04\n", "6.1.0", "Linux 22.4.0"},
        {"NAME=Arch\n", "6.7.2-arch1", "Linux 6.7.2"},
        {std::nullopt, std::nullopt, "Linux 0.0.0"},
    };
    for (const auto& c : cases) {
        FixedSystemFacts facts;
        facts.osReleaseText = c.osRelease;
        facts.kernel = c.kernel;
        EXPECT_EQ(withFacts(facts).osPrettyName(), c.expected) << c.osRelease.value_or("<none>");
    }
}

// The model is the DMI product name, the manufacturer the DMI system vendor.
TEST(DeviceInfoTest, HostNameIsThePrettyNameElseTheKernelHostName) {
    // A PRETTY_HOSTNAME that is present but empty falls through to the node name. With neither
    // source the answer is an empty string, so callers must expect one.
    const struct {
        std::optional<std::string> machineInfo, node;
        std::string expected;
    } cases[] = {
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n", "ada-laptop", "Ada's Laptop"},
        {"PRETTY_HOSTNAME=\n", "ada-laptop", "ada-laptop"},
        {"CHASSIS=desktop\n", "ada-laptop", "ada-laptop"},
        {std::nullopt, "ada-laptop", "ada-laptop"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FixedSystemFacts facts;
        facts.machineInfoText = c.machineInfo;
        facts.node = c.node;
        EXPECT_EQ(withFacts(facts).hostName(), c.expected) << c.machineInfo.value_or("<none>");
    }
    // On the machine that runs the test, at least one of the two sources has to give a name.
    EXPECT_FALSE(DeviceInfo().hostName().empty());
}

TEST(DeviceInfoTest, HardwareModelAndManufacturerAreTheirDmiFieldUpToItsFirstNulRepaired) {
    // The length 9 keeps the text behind the NUL in the string; without it the constructor would
    // stop at "Box" and the cut would go untested. The lone byte ff is not valid UTF-8 and becomes
    // ef bf bd, the replacement character, while the valid c3 a9 stays. A field with nothing left
    // after its line feed gives no value.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::string("ThinkPad X1 Carbon Gen 9\n"), std::string("ThinkPad X1 Carbon Gen 9")},
        {std::string("Box\0junk\n", 9), std::string("Box")},
        {std::string("Caf\xc3\xa9 \xff\n"), std::string("Caf\xc3\xa9 \xef\xbf\xbd")},
        {std::string("\n"), std::nullopt},
        {std::string(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [field, expected] : cases) {
        SCOPED_TRACE(field.value_or("(absent)"));
        // Only one field is set at a time, so an answer taken from the other field would show.
        FixedSystemFacts model;
        model.product = field;
        EXPECT_EQ(withFacts(model).hardwareModel(), expected);
        EXPECT_EQ(withFacts(model).manufacturer(), std::nullopt);
        FixedSystemFacts maker;
        maker.vendor = field;
        EXPECT_EQ(withFacts(maker).manufacturer(), expected);
        EXPECT_EQ(withFacts(maker).hardwareModel(), std::nullopt);
    }
}

// The application id DeviceInfo derives its platform UUID under.
constexpr sd_id128_t kApplicationId = {{0xf9, 0xdd, 0x08, 0x46, 0xcf, 0x42, 0x4a, 0xb4, 0xa3, 0xfd, 0xf0, 0x58,
                                        0x92, 0xfb, 0xee, 0x1d}};

// libsystemd derives the id from this machine's own machine id, which gives a reference that does
// not pass through DeviceInfo.
TEST(DeviceInfoTest, PlatformUuidIsTheSystemdApplicationSpecificMachineId) {
    sd_id128_t expected;
    ASSERT_EQ(sd_id128_get_machine_app_specific(kApplicationId, &expected), 0) << "no machine id on this machine";
    char text[SD_ID128_UUID_STRING_MAX];
    std::string upper = sd_id128_to_uuid_string(expected, text);
    // libsystemd writes lower-case digits, platformUUID upper-case ones. toupper is undefined for
    // negative values, hence the cast to unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const auto uuid = DeviceInfo().platformUUID();
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(*uuid, upper);
    // The 4 and the 8, 9, A or B are the version and variant marks of a version 4 UUID.
    EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
}

TEST(DeviceInfoTest, PlatformUuidNeedsAWellFormedMachineId) {
    // 32 hexadecimal digits and a line feed. HMAC-SHA256 gives 32 bytes, of which 16 are kept; the
    // marks then show as the 4 of 404B and the B of BDE0 in the expected text.
    const std::string good = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    FixedSystemFacts facts;
    facts.machine = good;
    // HMAC-SHA256(key: machine id, message: application id), cut and marked.
    EXPECT_EQ(withFacts(facts).platformUUID(), "F1186457-A5A7-404B-BDE0-3DB9F59FC300");

    // The last two are near misses: one has 31 digits, the other 32 characters ending in an x.
    // Neither may be padded or partly used.
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("uninitialized\n"),
                                           std::optional<std::string>("3d1219c7c4c5404aaa1f6d2a48adfda\n"),
                                           std::optional<std::string>("3d1219c7c4c5404aaa1f6d2a48adfdax\n")}) {
        SCOPED_TRACE(bad.value_or("(absent)"));
        facts.machine = bad;
        EXPECT_EQ(withFacts(facts).platformUUID(), std::nullopt);
    }
}

TEST(InstallIdTest, AValidStoredIdIsKeptAnythingElseIsReplaced) {
    const std::regex lowerUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    struct Case {
        const char* label;
        std::optional<DefaultsValue> stored;
        bool kept;
    };
    // Only the form counts: hyphens in place and hexadecimal digits of either case. The version is
    // not looked at, as d011 stands where a version 4 id has a 4, and the id is still kept.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"upper case", DefaultsValue{std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF")}, true},
        {"lower case", DefaultsValue{std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff")}, true},
        {"empty text", DefaultsValue{std::string()}, false},
        {"a word", DefaultsValue{std::string("installation")}, false},
        {"not hexadecimal", DefaultsValue{std::string("6f9619ff-8b86-d011-b42d-00c04fc964fg")}, false},
        {"no hyphens", DefaultsValue{std::string("6f9619ff8b86d011b42d00c04fc964ff")}, false},
        {"braces", DefaultsValue{std::string("{6f9619ff-8b86-d011-b42d-00c04fc964ff}")}, false},
        {"not a text", DefaultsValue{std::int64_t{7}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryDefaults defaults;
        if (c.stored) defaults.set("installId", *c.stored);
        const std::string id = installId(defaults);
        if (c.kept) {
            // Compares the exact text, so an upper-case id must not come back in lower case.
            EXPECT_EQ(DefaultsValue{id}, *c.stored);
        } else {
            // A replacement has to be in the store by the time installId returns, or the next call
            // would make up yet another id.
            EXPECT_TRUE(std::regex_match(id, lowerUuid)) << id;
            EXPECT_EQ(defaults.string("installId"), id);
        }
        EXPECT_EQ(installId(defaults), id) << "a second call changed the id";
    }
    // Two empty stores on one machine must get different ids, so the id cannot be derived from the
    // machine alone.
    MemoryDefaults first;
    MemoryDefaults second;
    EXPECT_NE(installId(first), installId(second));
}

TEST(RandomCodeTest, SymbolsComeFromTheAlphabetUniformlyInEveryPosition) {
    const std::string alphabet = "023456789ACDEFGHJKLMNPQRSTUVWXYZ";
    EXPECT_EQ(randomCode(0), "");

    // With 32 symbols, 32 * 1000 draws make the expected count 1000 for each symbol in each
    // position.
    constexpr int kDraws = 32 * 1000;
    constexpr std::size_t kLength = 6;
    std::array<std::array<int, 32>, kLength> counts{};
    for (int i = 0; i < kDraws; ++i) {
        const std::string code = randomCode(kLength);
        ASSERT_EQ(code.size(), kLength);
        for (std::size_t position = 0; position < kLength; ++position) {
            const auto index = alphabet.find(code[position]);
            ASSERT_NE(index, std::string::npos) << "symbol outside the alphabet: " << code[position];
            ++counts[position][index];
        }
    }
    // 31 degrees of freedom; 90 lies far beyond the 1e-6 tail (about 84).
    const double expected = kDraws / 32.0;
    // Each position is judged alone, so a bias in one is not thinned out by the other five.
    for (std::size_t position = 0; position < kLength; ++position) {
        double chiSquare = 0;
        // A count of 1050 adds 50 * 50 / 1000 = 2.5. If all 32 counts were off by 50, the sum
        // would be 80 and still pass.
        for (int count : counts[position]) chiSquare += (count - expected) * (count - expected) / expected;
        EXPECT_LT(chiSquare, 90.0) << "position " << position;
    }
}

}  // namespace
}  // namespace korvalinth
