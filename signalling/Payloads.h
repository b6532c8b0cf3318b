#pragma once

// What the host exchanges with the signalling server outside room messages:
// acknowledgements, pushed link requests and room lists, the device records it
// sends, and the HTTP bodies of Device ID retrieval and TURN lookup.
// Acknowledgements and HTTP answers are read strictly; pushed events leniently.

#include "signalling/RoomMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalinth::signalling {

enum class AckStatus { success, error, businessError, networkError, systemError };
const char* text(AckStatus status) noexcept;

struct SocketAck {
    AckStatus status = AckStatus::success;
    std::optional<std::string> code{};
    std::optional<std::string> message{};
    std::optional<std::string> reason{};
    std::optional<std::string> roomId{};

    bool operator==(const SocketAck&) const = default;
    static SocketAck fromJson(const bj::value& value);  // throws json::DecodeError
};

struct PeerSessionInfo {
    std::optional<std::string> ipAddress{};
    std::optional<std::string> location{};
    bool operator==(const PeerSessionInfo&) const = default;
};

struct ReadyToLinkPayload {
    std::string from;
    std::optional<PeerSessionInfo> peerSessionInfo{};

    bool operator==(const ReadyToLinkPayload&) const = default;
    // Nothing unless the item is an object with a text "from"; the peer
    // information is always filled, with whatever of it is readable.
    static std::optional<ReadyToLinkPayload> read(const bj::value& item);
};

struct RoomUsersPayload {
    std::string room;
    std::vector<std::string> users;
    std::int64_t count = 0;

    bool operator==(const RoomUsersPayload&) const = default;
    static std::optional<RoomUsersPayload> read(const bj::value& item);
};

struct RegisterDevicePayload {
    std::string deviceId;
    std::string accessCode;
    std::string uuid;
    std::optional<std::string> macAddress{};
    std::optional<std::string> platform{};
    std::optional<std::string> hostname{};
    bj::value toJson() const;
};

struct DeviceIdentifyPayload {
    std::string deviceId;
    std::optional<std::string> accessCode{};
    std::optional<std::string> uuid{};
    std::optional<std::string> macAddress{};
    bj::value toJson() const;
};

struct UpdateAccessCodePayload {
    std::string deviceId;
    std::string accessCode;
    bj::value toJson() const;
};

struct RetrieveDeviceIdRequest {
    std::string macAddress;
    std::string uuid;
    std::string accessCode;
    std::optional<std::string> deviceName{};
    std::optional<std::string> deviceModel{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> osFamily{};
    std::optional<std::string> osVersion{};
    std::optional<std::string> platform{};
    std::optional<std::string> clientVersion{};
    std::optional<std::string> distributionChannel{};
    bj::value toJson() const;
};

struct RetrieveDeviceIdResponse {
    bool success = false;
    std::optional<std::string> deviceId{};
    std::optional<std::string> error{};
    std::optional<std::string> code{};

    bool operator==(const RetrieveDeviceIdResponse&) const = default;
    static RetrieveDeviceIdResponse fromJson(const bj::value& value);
};

struct GetTurnServerResponse {
    bool success = false;
    std::optional<std::vector<IceServerConfig>> iceServers{};
    std::optional<std::int64_t> ttl{};
    std::optional<std::string> roomId{};

    bool operator==(const GetTurnServerResponse&) const = default;
    static GetTurnServerResponse fromJson(const bj::value& value);
};

// The built-in signalling servers: primary first, then the fallback.
const std::vector<std::string>& signalServerURLs();

}  // namespace korvalinth::signalling
