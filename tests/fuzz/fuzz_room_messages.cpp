// What the signalling server pushes and answers, as the Socket.IO layer hands
// it on (a JSON value): room messages, their payloads, acknowledgements and
// the answers to the host's requests. A room message of a known kind read is
// written again and must read back as the same message.
#include "FuzzInput.h"

#include "core/json/JsonRecord.h"
#include "signalling/Payloads.h"
#include "signalling/RoomMessages.h"

#include <boost/json/parse.hpp>

#include <cstdlib>

using namespace korvalinth::signalling;
namespace json = korvalinth::json;

template <class F>
void strictly(F read) {
    try {
        read();
    } catch (const json::DecodeError&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    auto value = boost::json::parse(korvalinth::fuzz::text(data, size), ec);
    if (ec) return 0;
    auto envelope = RoomMessageEnvelope::read(value);
    // The host writes every kind but the unknown ones.
    if (envelope && !std::holds_alternative<RoomMessageKind::Unknown>(envelope->kind.value)) {
        auto written = envelope->kind.jsonObject();
        if (RoomMessageKind::parse(written) != envelope->kind) std::abort();
    }
    RoomMessageKind::parse(value);
    ReadyToLinkPayload::read(value);
    RoomUsersPayload::read(value);
    strictly([&] { SocketAck::fromJson(value); });
    strictly([&] { RetrieveDeviceIdResponse::fromJson(value); });
    strictly([&] { GetTurnServerResponse::fromJson(value); });
    return 0;
}
