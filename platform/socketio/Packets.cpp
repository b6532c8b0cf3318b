/*
 * Turns wire text into packet structs and back for both protocol layers, keeping no state between
 * calls. A long-polling body is first cut into engine packets; the data of an engine message
 * packet is then the text that SocketPacket::decode takes, and encoding nests the two in the
 * opposite order. Malformed text gives an empty optional instead of an exception, so the result
 * must be tested before use.
 */
#include "platform/socketio/Packets.h"

#include <charconv>
#include <cmath>

namespace korvalinth::socketio {

namespace bj = boost::json;

namespace {
// JSON text writes this control character inside a string as an escape, so JSON data never
// contains the raw byte and cutting on it cannot split a value.
constexpr char recordSeparator = '\x1e';

// A number beyond a double's range (2e5000) parses as infinity, which JSON
// cannot write again. The parser's depth limit bounds the recursion.
bool numbersAreFinite(const bj::value& value) {
    if (value.is_double()) return std::isfinite(value.get_double());
    if (value.is_array()) {
        for (const auto& item : value.get_array())
            if (!numbersAreFinite(item)) return false;
    }
    if (value.is_object()) {
        for (const auto& member : value.get_object())
            if (!numbersAreFinite(member.value())) return false;
    }
    return true;
}
}  // namespace

std::string EnginePacket::encode() const {
    std::string out(1, static_cast<char>(type));
    out += data;
    return out;
}

std::optional<EnginePacket> EnginePacket::decode(std::string_view text) {
    // The enum values are the digit characters themselves, so this range check is what makes the
    // cast below yield a named type.
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    return EnginePacket{static_cast<EngineType>(text[0]), std::string(text.substr(1))};
}

std::vector<std::string> splitPayload(std::string_view body) {
    std::vector<std::string> packets;
    // Yields one more packet than there are separators: an empty body gives a single empty packet,
    // which EnginePacket::decode then turns down.
    while (true) {
        auto end = body.find(recordSeparator);
        packets.emplace_back(body.substr(0, end));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    return packets;
}

std::string joinPayload(const std::vector<std::string>& packets) {
    std::string body;
    for (const auto& packet : packets) {
        if (!body.empty()) body += recordSeparator;
        body += packet;
    }
    return body;
}

std::optional<OpenInfo> OpenInfo::decode(std::string_view text) {
    boost::system::error_code error;
    auto value = bj::parse(text, error);
    if (error || !value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    const auto* sid = object.if_contains("sid");
    if (sid == nullptr || !sid->is_string()) return std::nullopt;
    OpenInfo info;
    info.sid = std::string(sid->get_string());
    if (const auto* upgrades = object.if_contains("upgrades"); upgrades && upgrades->is_array()) {
        for (const auto& name : upgrades->get_array())
            if (name.is_string()) info.upgrades.emplace_back(name.get_string());
    }
    // Only a positive integer replaces the default. With "pingInterval" missing, 0, negative or
    // written as 25000.0 (parsed as a double), the field stays at 25000.
    auto readMs = [&](std::string_view key, std::int64_t& field) {
        const auto* found = object.if_contains(key);
        if (found && found->is_int64() && found->get_int64() > 0) field = found->get_int64();
    };
    readMs("pingInterval", info.pingIntervalMs);
    readMs("pingTimeout", info.pingTimeoutMs);
    return info;
}

// The default namespace is left out, so event 12 with data ["hi"] becomes 212["hi"], and in
// namespace /chat it becomes 2/chat,12["hi"].
std::string SocketPacket::encode() const {
    std::string out(1, static_cast<char>(type));
    if (nsp != "/") {
        out += nsp;
        out += ',';
    }
    if (id) out += std::to_string(*id);
    if (data) out += bj::serialize(*data);
    return out;
}

// Consumes the text from the front in a fixed order: type, attachment count, namespace, id, data.
// Each step removes what it has read, so the next one starts at index 0. 2/chat,12["hi"] gives an
// event in /chat with id 12 and data ["hi"].
std::optional<SocketPacket> SocketPacket::decode(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    SocketPacket packet{static_cast<SocketType>(text[0]), "/", std::nullopt, std::nullopt};
    text.remove_prefix(1);
    if (packet.type == SocketType::binaryEvent || packet.type == SocketType::binaryAck) {
        // "<attachments>-": a count, then a dash.
        auto dash = text.find('-');
        // The digit check matters because the first dash may lie inside the JSON: in 5["a-b"] the
        // text before it is not a number, so the packet is refused. The count itself is not kept.
        if (dash == 0 || dash == std::string_view::npos ||
            text.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        text.remove_prefix(dash + 1);
    }
    if (!text.empty() && text[0] == '/') {
        // Without a comma the whole remainder is the namespace, as in 0/chat, and neither id nor
        // data follows.
        auto comma = text.find(',');
        packet.nsp = std::string(text.substr(0, comma));
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0) {
        std::uint64_t id = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + digits, id);
        // An id that does not fit 64 bits, such as 18446744073709551616, makes the conversion
        // report an error and the packet is refused.
        if (error != std::errc() || end != text.data() + digits) return std::nullopt;
        packet.id = id;
        text.remove_prefix(digits);
    }
    if (!text.empty()) {
        boost::system::error_code error;
        auto value = bj::parse(text, error);
        // Socket.IO puts an object, an array or a text there; a bare number
        // would run into the id when written again.
        if (error || !(value.is_object() || value.is_array() || value.is_string())) return std::nullopt;
        if (!numbersAreFinite(value)) return std::nullopt;
        packet.data = std::move(value);
    }
    return packet;
}

}  // namespace korvalinth::socketio
