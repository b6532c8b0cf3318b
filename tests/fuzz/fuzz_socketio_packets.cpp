// What an Engine.IO server sends: a long-polling body (packets joined by the
// record separator) or one WebSocket text frame, each packet read as Engine.IO
// and, for a message, as Socket.IO. A text packet read is written again and
// must read back as the same packet (numbers to within Boost.JSON's reading of
// decimals, which can be an ulp or two off: 3e50 reads back from its own
// shortest form as a neighbouring double).
#include "FuzzInput.h"

#include "platform/socketio/Packets.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

using namespace korvalinth::socketio;

namespace {

bool sameJson(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double(), y = b.get_double();
        return std::abs(x - y) <= 8 * std::numeric_limits<double>::epsilon() * std::max(std::abs(x), std::abs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &left = a.get_array(), &right = b.get_array();
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i)
            if (!sameJson(left[i], right[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &left = a.get_object(), &right = b.get_object();
        if (left.size() != right.size()) return false;
        for (const auto& member : left) {
            const auto* other = right.if_contains(member.key());
            if (!other || !sameJson(member.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool sameData(const std::optional<boost::json::value>& a, const std::optional<boost::json::value>& b) {
    return a.has_value() == b.has_value() && (!a || sameJson(*a, *b));
}

void readPacket(std::string_view text) {
    auto engine = EnginePacket::decode(text);
    if (!engine) return;
    auto again = EnginePacket::decode(engine->encode());
    if (!again || again->type != engine->type || again->data != engine->data) std::abort();
    if (engine->type == EngineType::open) OpenInfo::decode(engine->data);
    if (engine->type != EngineType::message) return;
    auto socket = SocketPacket::decode(engine->data);
    // Binary packets keep no attachments to write again.
    if (!socket || socket->type == SocketType::binaryEvent || socket->type == SocketType::binaryAck) return;
    auto reread = SocketPacket::decode(socket->encode());
    if (!reread || reread->type != socket->type || reread->nsp != socket->nsp || reread->id != socket->id ||
        !sameData(reread->data, socket->data))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = korvalinth::fuzz::text(data, size);
    readPacket(body);  // a WebSocket frame
    auto packets = splitPayload(body);
    for (const auto& packet : packets) readPacket(packet);
    return 0;
}
