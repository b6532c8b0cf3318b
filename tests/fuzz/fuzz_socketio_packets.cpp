// What an Engine.IO server sends: a long-polling body (packets joined by the
// record separator) or one WebSocket text frame, each packet read as Engine.IO
// and, for a message, as Socket.IO. A text packet read is written again and
// must read back as the same packet.
#include "FuzzInput.h"

#include "platform/socketio/Packets.h"

#include <cstdlib>

using namespace korvalinth::socketio;

namespace {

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
        reread->data != socket->data)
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
