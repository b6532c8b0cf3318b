/*
 * Turns the raw text and bytes that SystemFacts reads into facts about the machine, and makes
 * random ids and codes. The helpers in the unnamed namespace parse and format; the DeviceInfo
 * methods choose a source, pass its text through them, and fall back to another source or return
 * nothing when one is missing or malformed. The derived machine id and the stored install id share
 * the version 4 marking and the UUID text form. Only installId writes anything, to the
 * UserDefaults it is given.
 */
#include "core/device/DeviceInfo.h"

#include "core/BuildInfo.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace korvalinth {

namespace {

using Uuid = std::array<std::uint8_t, 16>;

// The application's id, under which its machine-specific id is derived.
constexpr Uuid kApplicationIdKey = {0xf9, 0xdd, 0x08, 0x46, 0xcf, 0x42, 0x4a, 0xb4,
                                    0xa3, 0xfd, 0xf0, 0x58, 0x92, 0xfb, 0xee, 0x1d};

// Interfaces whose addresses are not the machine's own: bridges, tunnels and
// virtual Ethernet pairs.
constexpr std::string_view kVirtualPrefixes[] = {"br", "docker", "virbr", "veth", "tun", "tap"};

void secureRandom(void* bytes, std::size_t count) {
    if (RAND_bytes(static_cast<unsigned char*>(bytes), static_cast<int>(count)) != 1) {
        // Throwing keeps an id or a code from being built out of a buffer that was not filled.
        throw std::runtime_error("the secure random source failed");
    }
}

std::string hex(const std::uint8_t* bytes, std::size_t count, const char* separator, bool upper) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char capital[] = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // The separator goes before each byte but the first: 0a ff with ":" gives "0a:ff", and a
        // null separator gives "0aff".
        if (i > 0 && separator != nullptr) text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Marks 16 bytes as a random (version 4, RFC 4122 variant) UUID.
Uuid asVersion4(Uuid id) {
    // The high half of byte 6 becomes 4 (0xcf turns into 0x4f), and the top two bits of byte 8
    // become 10 (0xfb turns into 0xbb). The other 122 bits stay as they were.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

std::string uuidText(const Uuid& id, bool upper) {
    // Groups of 4, 2, 2, 2 and 6 bytes give 8-4-4-4-12 digits, 36 characters with the hyphens: the
    // form isCanonicalUuid accepts.
    return hex(&id[0], 4, nullptr, upper) + "-" + hex(&id[4], 2, nullptr, upper) + "-" +
           hex(&id[6], 2, nullptr, upper) + "-" + hex(&id[8], 2, nullptr, upper) + "-" +
           hex(&id[10], 6, nullptr, upper);
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the form only: the version and variant digits may have any value, so a stored UUID of
// another version passes as well.
bool isCanonicalUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

// Strips line ends only; spaces stay. The result points into the caller's text and must not
// outlive it.
std::string_view trimmedLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A DMI field's text up to its first NUL, trimmed; nothing when empty.
std::optional<std::string> dmiText(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    // Without a NUL, find gives npos and substr keeps the whole field.
    std::string_view text = trimmedLine(std::string_view(*bytes).substr(0, bytes->find('\0')));
    if (text.empty()) return std::nullopt;
    // The round trip through QString replaces invalid UTF-8 from the firmware, so callers get
    // valid UTF-8.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

// The value of `key` in an os-release text, without its quotes.
std::optional<std::string_view> osReleaseValue(std::string_view text, std::string_view key) {
    // The first matching line wins. The returned view points into `text`, so callers keep the text
    // alive and copy what they return. "KEY=" gives an empty value, not nothing.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The size test comes first so that line[key.size()] exists. Requiring '=' there keeps a
        // key from matching a longer one that starts with it.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
        std::string_view value = trimmedLine(line.substr(key.size() + 1));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

// "major[.minor[.patch]]" at the start of `text` as "major.minor.patch",
// missing parts as 0; nothing when it does not start with a number.
std::optional<std::string> threePartVersion(std::string_view text) {
    // The parts are read as numbers, so leading zeros go: "22.04" becomes 22 and 4, then "22.4.0".
    // Text after the last part read is ignored: "6.1.0-18-amd64" gives "6.1.0".
    unsigned long parts[3] = {0, 0, 0};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, error] = std::from_chars(at, end, parts[i]);
        if (error != std::errc()) {
            // Only a bad first part rejects the text. "12.x" stops at the second part and gives
            // "12.0.0", because from_chars leaves the value alone when it fails.
            if (i == 0) return std::nullopt;
            break;
        }
        at = next;
        if (at == end || *at != '.') break;
        ++at;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<Uuid> machineIdBytes(std::string_view text) {
    text = trimmedLine(text);
    if (text.size() != 32) return std::nullopt;
    Uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        auto [next, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, id[i], 16);
        // The end is checked too, since from_chars accepts "1g" by stopping after the first digit.
        if (error != std::errc() || next != text.data() + 2 * i + 2) return std::nullopt;
    }
    return id;
}

}  // namespace

DeviceInfo::DeviceInfo(std::shared_ptr<const platform::SystemFacts> facts, QObject* parent)
    : QObject(parent), facts_(std::move(facts)) {}

// The order in which SystemFacts lists the interfaces decides which of several suitable ones is
// returned.
std::optional<std::string> DeviceInfo::primaryMACAddress() const {
    auto interfaces = facts_->interfaceAddresses();
    if (!interfaces) return std::nullopt;
    for (const auto& item : *interfaces) {
        if (!item.hasAddress || !item.linkLayer || item.name == "lo") continue;
        bool isVirtual = false;
        for (auto prefix : kVirtualPrefixes) isVirtual = isVirtual || std::string_view(item.name).starts_with(prefix);
        if (isVirtual || item.hardwareAddress.size() != 6) continue;
        const std::string address = hex(item.hardwareAddress.data(), 6, ":", false);
        // An address of all zeros identifies no card, so the search goes on.
        if (address == "00:00:00:00:00:00") continue;
        return address;
    }
    return std::nullopt;
}

std::string DeviceInfo::osVersionString() const {
    if (auto text = facts_->osRelease()) {
        if (auto id = osReleaseValue(*text, "VERSION_ID")) {
            // A VERSION_ID that does not start with a number falls through to the kernel's
            // release, just as a missing one does.
            if (auto version = threePartVersion(*id)) return *version;
        }
    }
    if (auto release = facts_->kernelRelease()) {
        if (auto version = threePartVersion(*release)) return *version;
    }
    return "0.0.0";
}

std::string DeviceInfo::osPrettyName() const {
    if (auto text = facts_->osRelease()) {
        if (auto pretty = osReleaseValue(*text, "PRETTY_NAME"); pretty && !pretty->empty())
            return std::string(*pretty);
    }
    return "Linux " + osVersionString();
}

std::string DeviceInfo::hostName() const {
    // The machine-info text has the same KEY=value lines as os-release, so the same parser reads
    // it.
    if (auto text = facts_->machineInfo()) {
        if (auto pretty = osReleaseValue(*text, "PRETTY_HOSTNAME"); pretty && !pretty->empty())
            return std::string(*pretty);
    }
    return facts_->nodeName().value_or("");
}

std::optional<std::string> DeviceInfo::hardwareModel() const { return dmiText(facts_->productName()); }

std::optional<std::string> DeviceInfo::manufacturer() const { return dmiText(facts_->systemVendor()); }

std::string DeviceInfo::appVersion() const {
    const std::string_view version = applicationVersion();
    return version.empty() ? "0.0.0" : std::string(version);
}

std::string DeviceInfo::appBuild() const {
    const std::string_view build = buildNumber();
    return build.empty() ? "0" : std::string(build);
}

// Nothing random or stored goes in, so one machine id gives the same UUID on every call. Changing
// kApplicationIdKey, the HMAC's arguments or the marking would give every machine a new id.
std::optional<std::string> DeviceInfo::platformUUID() const {
    auto text = facts_->machineId();
    if (!text) return std::nullopt;
    auto machine = machineIdBytes(*text);
    if (!machine) return std::nullopt;
    // As sd_id128_get_machine_app_specific: HMAC-SHA256 keyed with the machine
    // id over the application's id, cut to 16 bytes, marked as version 4.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), kApplicationIdKey.data(),
             kApplicationIdKey.size(), digest, &length) == nullptr) {
        return std::nullopt;
    }
    Uuid id{};
    // A SHA-256 digest has 32 bytes, so the 16 copied here were all written by HMAC.
    std::memcpy(id.data(), digest, id.size());
    return uuidText(asVersion4(id), true);
}

std::string installId(UserDefaults& defaults) {
    if (auto stored = defaults.string("installId"); stored && isCanonicalUuid(*stored)) return *stored;
    Uuid id{};
    secureRandom(id.data(), id.size());
    std::string created = uuidText(asVersion4(id), false);
    // Stored only once it is complete: if secureRandom throws, the defaults stay untouched.
    defaults.set("installId", DefaultsValue{created});
    return created;
}

std::string randomSymbols(std::string_view alphabet, std::size_t length) {
    const std::uint64_t n = alphabet.size();
    std::string symbols;
    symbols.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // A uniform index without modulo bias: the high word of r * n, drawn
        // again while the low word falls below 2^64 mod n.
        const std::uint64_t threshold = (0 - n) % n;
        // r * n can need more than 64 bits; a 64-bit product would lose the high word that holds
        // the index.
        unsigned __int128 product;
        do {
            std::uint64_t r = 0;
            secureRandom(&r, sizeof r);
            product = static_cast<unsigned __int128>(r) * n;
        } while (static_cast<std::uint64_t>(product) < threshold);
        // r is below 2^64, so the high word is below n. With 32 symbols, r = 2^63 gives the
        // product 2^68 and the index 16. There the threshold is 0, as 32 divides 2^64, and no draw
        // is repeated; with 10 symbols it is 6.
        symbols += alphabet[static_cast<std::size_t>(product >> 64)];
    }
    return symbols;
}

std::string randomCode(std::size_t length) { return randomSymbols("023456789ACDEFGHJKLMNPQRSTUVWXYZ", length); }

}  // namespace korvalinth
