/*
 * Translates room messages between JSON and the RoomMessageKind variant. A received payload enters
 * at RoomMessageEnvelope::read, which takes out the room and hands the message to
 * RoomMessageKind::parse; parse picks the alternative by the "type" text and leaves the content to
 * the small lenient readers in the unnamed namespace. jsonObject goes the other way, one lambda
 * per alternative. The fromJson functions of the payload records are a separate, strict path that
 * parse does not use. The hash for IceServerConfig stands at the end.
 */
#include "signalling/RoomMessages.h"

#include <functional>

namespace korvalinth::signalling {

using json::LenientReader;
using json::ObjectWriter;
using json::StrictReader;

IceCandidatePayload IceCandidatePayload::fromJson(const bj::value& value) {
    StrictReader r(value, "IceCandidatePayload");
    // Filled by position, so the order must match the struct; readCandidate below relies on the
    // same order.
    return {r.required<std::string>("candidate"), r.optional<std::string>("sdpMid"), r.optional<int>("sdpMLineIndex"),
            r.optional<std::string>("usernameFragment")};
}

bj::value IceCandidatePayload::toJson() const {
    return ObjectWriter()
        .field("candidate", candidate)
        .field("sdpMid", sdpMid)
        .field("sdpMLineIndex", sdpMLineIndex)
        .field("usernameFragment", usernameFragment)
        .take();
}

IceServerConfig IceServerConfig::fromJson(const bj::value& value) {
    StrictReader r(value, "IceServerConfig");
    return {r.required<std::vector<std::string>>("urls"), r.optional<std::string>("username"),
            r.optional<std::string>("credential")};
}

bj::value IceServerConfig::toJson() const {
    return ObjectWriter().field("urls", urls).field("username", username).field("credential", credential).take();
}

ScreenInfo ScreenInfo::fromJson(const bj::value& value) {
    StrictReader r(value, "ScreenInfo");
    return {r.required<int>("width"), r.required<int>("height"), r.optional<double>("scaleFactor")};
}

bj::value ScreenInfo::toJson() const {
    return ObjectWriter().field("width", width).field("height", height).field("scaleFactor", scaleFactor).take();
}

const char* text(DeviceState state) noexcept {
    // Any value other than ready is written as "busy", so a third state would need its own branch
    // here.
    return state == DeviceState::ready ? "ready" : "busy";
}

namespace {

// Merges the lambdas given to std::visit into one callable, so that the alternative's type selects
// the lambda. An alternative without a lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its template arguments from the lambdas.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The "content" key is written even when there is nothing to carry; it is then null, as for ping.
bj::object message(std::string_view type, bj::value content) {
    return bj::object{{"type", type}, {"content", std::move(content)}};
}

std::optional<IceCandidatePayload> readCandidate(const bj::value* content) {
    if (content == nullptr) return std::nullopt;
    LenientReader r(*content);
    auto candidate = r.get<std::string>("candidate");
    // Only the candidate text is needed; the other three fields stay empty when unreadable.
    // Without it, parse reports the message as Unknown.
    if (!candidate) return std::nullopt;
    return IceCandidatePayload{*candidate, r.get<std::string>("sdpMid"), r.get<int>("sdpMLineIndex"),
                               r.get<std::string>("usernameFragment")};
}

// Accepts an array only as a whole: one element that is not an object makes the result null. An
// empty array is accepted and gives a non-null pointer. The pointer refers into the given value
// and is valid only as long as that value is unchanged.
const bj::array* arrayOfObjects(const bj::value* value) {
    if (value == nullptr || !value->is_array()) return nullptr;
    for (const auto& item : value->get_array())
        if (!item.is_object()) return nullptr;
    return &value->get_array();
}

// Accepts two shapes of content, an object with an "iceServers" array or the bare array itself.
// Anything else gives an empty list.
std::vector<IceServerConfig> readIceServers(const bj::value* content) {
    const bj::array* entries = nullptr;
    if (content != nullptr && content->is_object()) entries = arrayOfObjects(content->get_object().if_contains("iceServers"));
    if (entries == nullptr) entries = arrayOfObjects(content);
    std::vector<IceServerConfig> servers;
    if (entries == nullptr) return servers;
    for (const auto& entry : *entries) {
        LenientReader r(entry);
        auto urls = r.get<std::vector<std::string>>("urls");
        if (!urls) {
            // "urls" may also be a single text: {"urls": "stun:a"} becomes a list of one. An entry
            // with neither form is skipped and the remaining entries are still read.
            auto single = r.get<std::string>("urls");
            if (!single) continue;
            urls = std::vector<std::string>{*single};
        }
        servers.push_back({std::move(*urls), r.get<std::string>("username"), r.get<std::string>("credential")});
    }
    return servers;
}

std::optional<ScreenInfo> readScreenInfo(const bj::value* content) {
    if (content == nullptr) return std::nullopt;
    LenientReader r(*content);
    auto width = r.get<int>("width");
    auto height = r.get<int>("height");
    // A size needs both numbers; with one missing there is no screen information at all. The
    // values are not range-checked, so zero or negative sizes pass through.
    if (!width || !height) return std::nullopt;
    return ScreenInfo{*width, *height, r.get<double>("scaleFactor")};
}

// Missing content and content that is not text both become an empty text, so an "sdp" message
// without content is parsed as Sdp with an empty text, not as Unknown.
std::string readText(const bj::value* content) {
    return content != nullptr && content->is_string() ? std::string(content->get_string()) : std::string();
}

}  // namespace

bj::object RoomMessageKind::jsonObject() const {
    return std::visit(
        Overloaded{
            [](const Sdp& m) { return message("sdp", bj::value(m.sdp)); },
            [](const Answer& m) { return message("answer", bj::value(m.sdp)); },
            [](const Candidate& m) { return message("candidate", m.candidate.toJson()); },
            [](const IceServers& m) {
                return message("ice-servers", bj::object{{"iceServers", json::write(m.servers)}});
            },
            [](const Screen& m) { return message("screen-info", m.info ? m.info->toJson() : bj::value(nullptr)); },
            [](const IceRestartOffer& m) { return message("ice-restart-offer", bj::value(m.sdp)); },
            [](const IceRestartAnswer& m) { return message("ice-restart-answer", bj::value(m.sdp)); },
            [](const State& m) { return message("state", m.state ? bj::value(text(*m.state)) : bj::value(nullptr)); },
            [](const Error& m) { return message("error", bj::value(m.message)); },
            [](const Unknown& m) { return message(m.type, nullptr); },
            [](const Ping&) { return message("ping", nullptr); },
            [](const Pong&) { return message("pong", nullptr); },
            [](const Bye&) { return message("bye", nullptr); },
        },
        value);
}

// Chooses the alternative by exact, case-sensitive comparison of "type". An unrecognised type
// keeps its name in Unknown but loses its content, so writing it out again gives null content.
RoomMessageKind RoomMessageKind::parse(const bj::value& message) {
    const auto* object = message.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    // The placeholder stands in for a type that could not be read, whether the message is no
    // object or its "type" is absent or not text.
    if (type == nullptr || !type->is_string()) return {Unknown{"<malformed>"}};
    const std::string name(type->get_string());
    const bj::value* content = object->if_contains("content");
    if (name == "sdp") return {Sdp{readText(content)}};
    if (name == "answer") return {Answer{readText(content)}};
    if (name == "candidate") {
        if (auto candidate = readCandidate(content)) return {Candidate{std::move(*candidate)}};
        return {Unknown{name}};
    }
    if (name == "ice-servers") return {IceServers{readIceServers(content)}};
    if (name == "screen-info") return {Screen{readScreenInfo(content)}};
    if (name == "ping") return {Ping{}};
    if (name == "pong") return {Pong{}};
    if (name == "bye") return {Bye{}};
    if (name == "ice-restart-offer") return {IceRestartOffer{readText(content)}};
    if (name == "ice-restart-answer") return {IceRestartAnswer{readText(content)}};
    if (name == "state") {
        auto word = readText(content);
        // Missing, null or empty content means a state message without a state, which matches the
        // null that jsonObject writes for it. A word other than the two known ones makes the
        // message Unknown instead.
        if (word.empty()) return {State{}};
        if (word == "ready") return {State{DeviceState::ready}};
        if (word == "busy") return {State{DeviceState::busy}};
        return {Unknown{name}};
    }
    if (name == "error") return {Error{readText(content)}};
    return {Unknown{name}};
}

std::optional<RoomMessageEnvelope> RoomMessageEnvelope::read(const bj::value& payload) {
    const auto* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* room = object->if_contains("room");
    const auto* message = object->if_contains("message");
    // Only the presence of "message" is checked: a null message still gives an envelope, whose
    // kind is Unknown with the malformed placeholder. An empty room text is accepted too.
    if (room == nullptr || !room->is_string() || message == nullptr) return std::nullopt;
    return RoomMessageEnvelope{std::string(room->get_string()), RoomMessageKind::parse(*message)};
}

}  // namespace korvalinth::signalling

std::size_t std::hash<korvalinth::signalling::IceServerConfig>::operator()(
    const korvalinth::signalling::IceServerConfig& config) const noexcept {
    std::size_t seed = 0;
    // Folds each part into the running seed, so the order of the URLs affects the result, just as
    // it does in operator==.
    auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    std::hash<std::string> text;
    for (const auto& url : config.urls) mix(text(url));
    mix(config.urls.size());
    // An absent text mixes in 0 and a present one its hash plus 1, so that an absent and an empty
    // username, which compare unequal, normally hash apart.
    mix(config.username ? text(*config.username) + 1 : 0);
    mix(config.credential ? text(*config.credential) + 1 : 0);
    return seed;
}
