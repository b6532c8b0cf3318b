#pragma once

// The two framings of the protocol: Engine.IO 4 packets (and the long-polling
// payload that joins them), and Socket.IO 5 packets carried inside Engine.IO
// "message" packets. Only text packets are handled; binary attachments are not.

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalinth::socketio {

enum class EngineType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct EnginePacket {
    EngineType type;
    std::string data;

    std::string encode() const;
    // Nothing for an empty text, an unknown type or a binary ("b…") packet.
    static std::optional<EnginePacket> decode(std::string_view text);
};

// A long-polling body: packets separated by the record separator 0x1E.
std::vector<std::string> splitPayload(std::string_view body);
std::string joinPayload(const std::vector<std::string>& packets);

// What the server says in its "open" packet.
struct OpenInfo {
    std::string sid;
    std::vector<std::string> upgrades;
    std::int64_t pingIntervalMs = 25000;
    std::int64_t pingTimeoutMs = 20000;

    // Nothing when the text is not an object with a text "sid".
    static std::optional<OpenInfo> decode(std::string_view text);
};

enum class SocketType : char {
    connect = '0',
    disconnect = '1',
    event = '2',
    ack = '3',
    connectError = '4',
    binaryEvent = '5',
    binaryAck = '6',
};

struct SocketPacket {
    SocketType type;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;
    std::optional<boost::json::value> data;

    std::string encode() const;
    // Nothing for a malformed packet (unknown type, bad id, data that is not a
    // JSON object, array or text).
    static std::optional<SocketPacket> decode(std::string_view text);
};

}  // namespace korvalinth::socketio
