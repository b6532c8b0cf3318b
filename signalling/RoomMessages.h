/*
 * Declares the value types that room messages are made of. RoomMessageEnvelope pairs a room with a
 * RoomMessageKind, whose variant holds one small struct per message type; some of these wrap the
 * payload records, which have their own strict fromJson and a toJson. The types compare member by
 * member, and IceServerConfig can also be hashed.
 */
#pragma once

// The room-message vocabulary between host and controller, and its JSON form
// both ways. Reading never fails: what cannot be understood becomes `Unknown`,
// an absent optional, an empty text or an empty list.

#include "core/json/JsonRecord.h"

#include <boost/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvalinth::signalling {

namespace bj = boost::json;

struct IceCandidatePayload {
    std::string candidate;
    std::optional<std::string> sdpMid{};
    // Stays distinct from 0 when absent, since 0 is a valid line index.
    std::optional<int> sdpMLineIndex{};
    std::optional<std::string> usernameFragment{};

    bool operator==(const IceCandidatePayload&) const = default;
    static IceCandidatePayload fromJson(const bj::value& value);
    bj::value toJson() const;
};

struct IceServerConfig {
    // Order counts: the same URLs in another order make an unequal config with, normally, another
    // hash.
    std::vector<std::string> urls;
    std::optional<std::string> username{};
    std::optional<std::string> credential{};

    bool operator==(const IceServerConfig&) const = default;
    static IceServerConfig fromJson(const bj::value& value);
    bj::value toJson() const;
};

struct ScreenInfo {
    int width = 0;
    int height = 0;
    std::optional<double> scaleFactor{};

    bool operator==(const ScreenInfo&) const = default;
    static ScreenInfo fromJson(const bj::value& value);
    bj::value toJson() const;
};

enum class DeviceState { ready, busy };
const char* text(DeviceState state) noexcept;

// Wraps the variant so that parsing and writing can be members. Several alternatives hold just one
// text; their type alone tells them apart, so Sdp and Answer with equal texts are unequal.
struct RoomMessageKind {
    struct Sdp { std::string sdp; bool operator==(const Sdp&) const = default; };
    struct Answer { std::string sdp; bool operator==(const Answer&) const = default; };
    struct Candidate { IceCandidatePayload candidate; bool operator==(const Candidate&) const = default; };
    struct IceServers { std::vector<IceServerConfig> servers; bool operator==(const IceServers&) const = default; };
    // Empty when the width or the height could not be read; written as null content.
    struct Screen { std::optional<ScreenInfo> info; bool operator==(const Screen&) const = default; };
    struct IceRestartOffer { std::string sdp; bool operator==(const IceRestartOffer&) const = default; };
    struct IceRestartAnswer { std::string sdp; bool operator==(const IceRestartAnswer&) const = default; };
    // Empty when the message named no state, which is different from an unrecognised word: that
    // gives Unknown.
    struct State { std::optional<DeviceState> state; bool operator==(const State&) const = default; };
    struct Error { std::string message; bool operator==(const Error&) const = default; };
    // Holds the type name as received, or a placeholder when there was no readable type.
    struct Unknown { std::string type; bool operator==(const Unknown&) const = default; };
    struct Ping { bool operator==(const Ping&) const = default; };
    struct Pong { bool operator==(const Pong&) const = default; };
    struct Bye { bool operator==(const Bye&) const = default; };

    using Value = std::variant<Sdp, Answer, Candidate, IceServers, Screen, IceRestartOffer, IceRestartAnswer, State,
                               Error, Unknown, Ping, Pong, Bye>;
    // Default construction gives Sdp with an empty text, because Sdp is the first alternative.
    Value value;

    bool operator==(const RoomMessageKind&) const = default;

    // {"type": ..., "content": ...}
    bj::object jsonObject() const;
    static RoomMessageKind parse(const bj::value& message);
};

struct RoomMessageEnvelope {
    std::string room;
    RoomMessageKind kind;

    bool operator==(const RoomMessageEnvelope&) const = default;
    // The first item of a received "room-message" event; nothing without a text
    // "room" or without a "message" key.
    static std::optional<RoomMessageEnvelope> read(const bj::value& payload);
};

}  // namespace korvalinth::signalling

// Allows IceServerConfig as a key in unordered containers. It must stay in step with operator==:
// configs that compare equal have to hash equal.
template <>
struct std::hash<korvalinth::signalling::IceServerConfig> {
    std::size_t operator()(const korvalinth::signalling::IceServerConfig& config) const noexcept;
};
