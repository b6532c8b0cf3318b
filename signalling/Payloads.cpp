/*
 * Converts the records of Payloads.h to and from JSON and splits the built-in server list. Reading
 * takes two paths: acknowledgements and HTTP answers go through StrictReader, whose errors reach
 * the caller as exceptions, while pushed events go through LenientReader and give nothing when a
 * needed field is unreadable. Writing goes through ObjectWriter, with the key names spelled out at
 * each call.
 */
#include "signalling/Payloads.h"

#include <array>
#include <utility>

namespace korvalinth::signalling {

using json::DecodeError;
using json::LenientReader;
using json::ObjectWriter;
using json::StrictReader;

namespace {
// Serves both text() and SocketAck::fromJson, so a status added to the enum needs a row here and a
// larger array size.
constexpr std::array<std::pair<AckStatus, const char*>, 5> ackStatusTexts{{
    {AckStatus::success, "success"},
    {AckStatus::error, "error"},
    {AckStatus::businessError, "business_error"},
    {AckStatus::networkError, "network_error"},
    {AckStatus::systemError, "system_error"},
}};
}

const char* text(AckStatus status) noexcept {
    for (const auto& [value, word] : ackStatusTexts)
        if (value == status) return word;
    // Reached only for a value that has no row in the table.
    return "";
}

SocketAck SocketAck::fromJson(const bj::value& value) {
    StrictReader r(value, "SocketAck");
    auto word = r.required<std::string>("status");
    SocketAck ack;
    bool known = false;
    for (const auto& [status, statusText] : ackStatusTexts) {
        if (word == statusText) {
            ack.status = status;
            known = true;
        }
    }
    // A fresh SocketAck already says success, so an unmatched word has to throw here or it would
    // pass for a success.
    if (!known) throw DecodeError("SocketAck: unknown status \"" + word + "\"");
    ack.code = r.optional<std::string>("code");
    ack.message = r.optional<std::string>("message");
    ack.reason = r.optional<std::string>("reason");
    ack.roomId = r.optional<std::string>("roomId");
    return ack;
}

std::optional<ReadyToLinkPayload> ReadyToLinkPayload::read(const bj::value& item) {
    LenientReader r(item);
    auto from = r.get<std::string>("from");
    if (!from) return std::nullopt;
    PeerSessionInfo info;
    if (auto peer = r.get<bj::value>("peerSessionInfo"); peer && peer->is_object()) {
        LenientReader p(*peer);
        info = {p.get<std::string>("ip_address"), p.get<std::string>("location")};
    }
    // An absent or non-object peerSessionInfo still yields a present info with both fields empty,
    // so callers cannot tell it from an object in which neither field was readable.
    return ReadyToLinkPayload{std::move(*from), info};
}

std::optional<RoomUsersPayload> RoomUsersPayload::read(const bj::value& item) {
    LenientReader r(item);
    auto room = r.get<std::string>("room");
    auto users = r.get<std::vector<std::string>>("users");
    auto count = r.get<std::int64_t>("count");
    // The count is passed on as sent; it is not compared with the number of users.
    if (!room || !users || !count) return std::nullopt;
    return RoomUsersPayload{std::move(*room), std::move(*users), *count};
}

bj::value RegisterDevicePayload::toJson() const {
    return ObjectWriter()
        .field("deviceId", deviceId)
        .field("accessCode", accessCode)
        .field("uuid", uuid)
        .field("macAddress", macAddress)
        .field("platform", platform)
        .field("hostname", hostname)
        .take();
}

bj::value DeviceIdentifyPayload::toJson() const {
    return ObjectWriter()
        .field("deviceId", deviceId)
        .field("accessCode", accessCode)
        .field("uuid", uuid)
        .field("macAddress", macAddress)
        .take();
}

bj::value UpdateAccessCodePayload::toJson() const {
    return ObjectWriter().field("deviceId", deviceId).field("accessCode", accessCode).take();
}

// These keys are in snake case, unlike the camel-case keys of the socket payloads and of the
// answer to this request.
bj::value RetrieveDeviceIdRequest::toJson() const {
    return ObjectWriter()
        .field("mac_address", macAddress)
        .field("uuid", uuid)
        .field("access_code", accessCode)
        .field("device_name", deviceName)
        .field("device_model", deviceModel)
        .field("manufacturer", manufacturer)
        .field("os_family", osFamily)
        .field("os_version", osVersion)
        .field("platform", platform)
        .field("client_version", clientVersion)
        .field("distribution_channel", distributionChannel)
        .take();
}

RetrieveDeviceIdResponse RetrieveDeviceIdResponse::fromJson(const bj::value& value) {
    StrictReader r(value, "RetrieveDeviceIdResponse");
    // Filled by position, so the order must follow the struct's fields; swapping two of the
    // optional texts would still compile.
    return {r.required<bool>("success"), r.optional<std::string>("deviceId"), r.optional<std::string>("error"),
            r.optional<std::string>("code")};
}

GetTurnServerResponse GetTurnServerResponse::fromJson(const bj::value& value) {
    StrictReader r(value, "GetTurnServerResponse");
    return {r.required<bool>("success"), r.optional<std::vector<IceServerConfig>>("iceServers"),
            r.optional<std::int64_t>("ttl"), r.optional<std::string>("roomId")};
}

const std::vector<std::string>& signalServerURLs() {
    // Split once, on the first call; later calls return the same list.
    static const std::vector<std::string> urls = [] {
        std::vector<std::string> list;
        std::string_view rest = KORVALINTH_SIGNAL_SERVER_URLS;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            // Empty items are dropped: "a,,b," gives "a" and "b". Without a further comma,
            // substr(0, npos) takes the whole rest and the next step ends the loop. Spaces are not
            // trimmed.
            if (auto item = rest.substr(0, comma); !item.empty()) list.emplace_back(item);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        return list;
    }();
    return urls;
}

}  // namespace korvalinth::signalling
