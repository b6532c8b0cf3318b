// The room-message and device/ack/server records: one table per kind of record.

#include "signalling/Payloads.h"
#include "signalling/RoomMessages.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <unordered_set>

namespace korvalinth::signalling {
namespace {

using K = RoomMessageKind;

// Lenient reading means parse returns a kind for each of these shapes and does not throw. A text
// kind with missing or mistyped content keeps its kind with an empty string, so content 5 gives
// Sdp{""}. A candidate without its candidate text, or a state with an unfamiliar word, becomes
// Unknown carrying the type. A value that is no object, or whose type is missing or not text,
// becomes Unknown{"<malformed>"}. Types match by exact case, so "SDP" is unknown.
TEST(RoomMessageKind, ReadsEveryKindLeniently) {
    struct Case {
        const char* json;
        RoomMessageKind kind;
    };
    // The nested payloads differ in how much one bad part costs. A text sdpMLineIndex is dropped
    // alone and the candidate survives. An ice-servers object without urls is skipped alone, but
    // an entry that is no object, such as the 3, empties the whole list. An entry with an empty
    // urls array is kept. The list may come bare or under iceServers, and urls may be one text or
    // an array. A screen needs a whole-number width and height; otherwise it has no value.
    const std::vector<Case> cases{
        {R"({"type":"sdp","content":"v=0"})", {K::Sdp{"v=0"}}},
        {R"({"type":"sdp"})", {K::Sdp{""}}},
        {R"({"type":"sdp","content":5})", {K::Sdp{""}}},
        {R"({"type":"answer","content":"a"})", {K::Answer{"a"}}},
        {R"({"type":"ice-restart-offer","content":"o"})", {K::IceRestartOffer{"o"}}},
        {R"({"type":"ice-restart-answer","content":"r"})", {K::IceRestartAnswer{"r"}}},
        {R"({"type":"error","content":"E"})", {K::Error{"E"}}},
        {R"({"type":"candidate","content":{"candidate":""}})", {K::Candidate{{""}}}},
        {R"({"type":"candidate","content":{"candidate":"c","sdpMid":"0","sdpMLineIndex":"1","usernameFragment":"u"}})",
         {K::Candidate{{"c", "0", std::nullopt, "u"}}}},
        {R"({"type":"candidate","content":{"candidate":"c","sdpMLineIndex":2}})", {K::Candidate{{"c", std::nullopt, 2}}}},
        {R"({"type":"candidate","content":{"sdpMid":"0"}})", {K::Unknown{"candidate"}}},
        {R"({"type":"ice-servers","content":{"iceServers":[{"urls":"stun:a","username":"u"},{"credential":"c"}]}})",
         {K::IceServers{{{{"stun:a"}, "u", std::nullopt}}}}},
        {R"({"type":"ice-servers","content":[{"urls":["turn:b","turn:c"],"credential":"p"}]})",
         {K::IceServers{{{{"turn:b", "turn:c"}, std::nullopt, "p"}}}}},
        {R"({"type":"ice-servers","content":{"iceServers":[{"urls":[]},3]}})", {K::IceServers{}}},
        {R"({"type":"ice-servers","content":{"iceServers":[{"urls":[]}]}})", {K::IceServers{{{{}}}}}},
        {R"({"type":"ice-servers"})", {K::IceServers{}}},
        {R"({"type":"screen-info"})", {K::Screen{}}},
        {R"({"type":"screen-info","content":{"width":10}})", {K::Screen{}}},
        {R"({"type":"screen-info","content":{"width":1920,"height":1080,"scaleFactor":2}})",
         {K::Screen{ScreenInfo{1920, 1080, 2.0}}}},
        {R"({"type":"screen-info","content":{"width":1920.5,"height":1080}})", {K::Screen{}}},
        {R"({"type":"state","content":"busy"})", {K::State{DeviceState::busy}}},
        {R"({"type":"state","content":"ready"})", {K::State{DeviceState::ready}}},
        {R"({"type":"state","content":""})", {K::State{}}},
        {R"({"type":"state"})", {K::State{}}},
        {R"({"type":"state","content":"asleep"})", {K::Unknown{"state"}}},
        {R"({"type":"ping","content":{"x":1}})", {K::Ping{}}},
        {R"({"type":"pong"})", {K::Pong{}}},
        {R"({"type":"bye"})", {K::Bye{}}},
        {R"({"type":"SDP","content":"v=0"})", {K::Unknown{"SDP"}}},
        {R"({"type":"later-kind","content":{}})", {K::Unknown{"later-kind"}}},
        {R"({"content":"v=0"})", {K::Unknown{"<malformed>"}}},
        {R"({"type":3})", {K::Unknown{"<malformed>"}}},
        {R"("sdp")", {K::Unknown{"<malformed>"}}},
        {R"([1])", {K::Unknown{"<malformed>"}}},
        {R"(null)", {K::Unknown{"<malformed>"}}},
    };
    // Each literal must be valid JSON, since bj::parse throws on a syntax error before
    // RoomMessageKind sees anything. The malformed cases therefore cover wrong shapes, not wrong
    // syntax.
    for (const auto& c : cases) EXPECT_EQ(RoomMessageKind::parse(bj::parse(c.json)), c.kind) << c.json;
}

// A written message carries both keys in each case. Kinds without a payload, and a Screen or State
// without a value, write content as null, while an absent optional inside a payload leaves its key
// out altogether.
TEST(RoomMessageKind, WritesTypeAndContent) {
    struct Case {
        RoomMessageKind kind;
        const char* json;
    };
    // Writing is narrower than reading: servers go out under iceServers with urls as an array,
    // even for a single address, although the reader also takes a bare list and a plain text.
    const std::vector<Case> cases{
        {{K::Sdp{"v=0"}}, R"({"type":"sdp","content":"v=0"})"},
        {{K::Answer{"a"}}, R"({"type":"answer","content":"a"})"},
        {{K::Candidate{{"c"}}}, R"({"type":"candidate","content":{"candidate":"c"}})"},
        {{K::Candidate{{"c", "0", 1, "u"}}},
         R"({"type":"candidate","content":{"candidate":"c","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"}})"},
        {{K::IceServers{{{{"stun:a"}, std::nullopt, std::nullopt}, {{"turn:b"}, "u", "p"}}}},
         R"({"type":"ice-servers","content":{"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"u","credential":"p"}]}})"},
        {{K::Screen{ScreenInfo{800, 600, std::nullopt}}}, R"({"type":"screen-info","content":{"width":800,"height":600}})"},
        {{K::Screen{ScreenInfo{800, 600, 1.5}}},
         R"({"type":"screen-info","content":{"width":800,"height":600,"scaleFactor":1.5}})"},
        {{K::Screen{}}, R"({"type":"screen-info","content":null})"},
        {{K::State{DeviceState::ready}}, R"({"type":"state","content":"ready"})"},
        {{K::State{}}, R"({"type":"state","content":null})"},
        {{K::Error{"E"}}, R"({"type":"error","content":"E"})"},
        {{K::IceRestartOffer{"o"}}, R"({"type":"ice-restart-offer","content":"o"})"},
        {{K::IceRestartAnswer{"r"}}, R"({"type":"ice-restart-answer","content":"r"})"},
        {{K::Unknown{"x-kind"}}, R"({"type":"x-kind","content":null})"},
        {{K::Ping{}}, R"({"type":"ping","content":null})"},
        {{K::Pong{}}, R"({"type":"pong","content":null})"},
        {{K::Bye{}}, R"({"type":"bye","content":null})"},
    };
    for (const auto& c : cases) {
        // Both sides are compared as JSON values, so the order of keys does not matter but an
        // extra or missing key does.
        EXPECT_EQ(bj::value(c.kind.jsonObject()), bj::parse(c.json)) << c.json;
        // What is written must read back equal. This holds for the null contents too: null gives a
        // Screen or State without a value again, and "x-kind" returns as Unknown with the same
        // name.
        EXPECT_EQ(RoomMessageKind::parse(c.kind.jsonObject()), c.kind) << c.json;
    }
}

// The envelope insists only on a text room and the presence of a message key. What stands under
// that key may be anything: null still yields an envelope, whose message is the malformed kind.
TEST(RoomMessageEnvelope, NeedsATextRoomAndAMessageKey) {
    EXPECT_EQ(RoomMessageEnvelope::read(bj::parse(R"({"room":"r","message":null})")),
              (RoomMessageEnvelope{"r", {K::Unknown{"<malformed>"}}}));
    EXPECT_EQ(RoomMessageEnvelope::read(bj::parse(R"({"room":"r","message":{"type":"bye"}})")),
              (RoomMessageEnvelope{"r", {K::Bye{}}}));
    // A numeric room, a missing message key, an array and a bare null all give an empty result. An
    // exception would fail the test as well, so callers can tell a refusal by testing the result.
    for (const char* bad : {R"({"room":5,"message":{"type":"bye"}})", R"({"room":"r"})", R"(["r"])", "null"})
        EXPECT_FALSE(RoomMessageEnvelope::read(bj::parse(bad))) << bad;
}

// Here fromJson throws where the room-message parser makes do: urls as plain text and an
// sdpMLineIndex of "0" are both decode errors. Null for an optional field still counts as absent.
TEST(FieldNamedRecords, ReadStrictly) {
    EXPECT_EQ(IceServerConfig::fromJson(bj::parse(R"({"urls":["stun:a"],"username":null})")),
              (IceServerConfig{{"stun:a"}, std::nullopt, std::nullopt}));
    for (const char* bad : {R"({"urls":"stun:a"})", R"({"urls":["a"],"credential":1})", R"({})"})
        EXPECT_THROW(IceServerConfig::fromJson(bj::parse(bad)), json::DecodeError) << bad;
    EXPECT_EQ(IceCandidatePayload::fromJson(bj::parse(R"({"candidate":"c","sdpMLineIndex":0})")),
              (IceCandidatePayload{"c", std::nullopt, 0}));
    EXPECT_THROW(IceCandidatePayload::fromJson(bj::parse(R"({"candidate":"c","sdpMLineIndex":"0"})")), json::DecodeError);
    EXPECT_EQ(ScreenInfo::fromJson(bj::parse(R"({"width":1,"height":2})")), (ScreenInfo{1, 2}));
    // 1e300 is a valid JSON number but far outside any integer width. It has to be refused before
    // conversion, because converting an out-of-range double to an integer is undefined behaviour
    // in C++.
    EXPECT_THROW(ScreenInfo::fromJson(bj::parse(R"({"width":1e300,"height":2})")), json::DecodeError);

    // The first two configs are equal and the third has the same text as credential instead of
    // username. A size of 2 shows that equality and hash agree on duplicates and that the two
    // fields are told apart.
    std::unordered_set<IceServerConfig> set{{{"a"}, "u", std::nullopt}, {{"a"}, "u", std::nullopt}, {{"a"}, std::nullopt, "u"}};
    EXPECT_EQ(set.size(), 2u);
}

// Only status is required, and it must be one of the known words: "ok", a number or no status at
// all fails the decode. Null counts as absent, unfamiliar keys are ignored, but a present field of
// the wrong type, such as code 42, fails the whole ack.
TEST(SocketAck, ReadsStrictly) {
    struct Case {
        const char* json;
        std::optional<SocketAck> ack;  // nothing: the decode fails
    };
    // The expected acks are filled by position, with message third, reason fourth and roomId
    // fifth. An empty pair of braces there means no value, which is not equal to an empty string.
    const std::vector<Case> cases{
        {R"({"status":"business_error","reason":"conflict"})",
         SocketAck{AckStatus::businessError, std::nullopt, std::nullopt, "conflict"}},
        {R"({"status":"success","roomId":"r","extra":1})", SocketAck{AckStatus::success, {}, {}, {}, "r"}},
        {R"({"status":"network_error","code":null,"message":"m"})", SocketAck{AckStatus::networkError, {}, "m"}},
        {R"({"status":"system_error"})", SocketAck{AckStatus::systemError}},
        {R"({"status":"error"})", SocketAck{AckStatus::error}},
        {R"({"status":"error","code":42})", std::nullopt},
        {R"({"status":"ok"})", std::nullopt},
        {R"({"message":"no status"})", std::nullopt},
        {R"({"status":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.ack) {
            EXPECT_EQ(SocketAck::fromJson(bj::parse(c.json)), *c.ack) << c.json;
        } else {
            EXPECT_THROW(SocketAck::fromJson(bj::parse(c.json)), json::DecodeError) << c.json;
        }
    }
}

// A link request stands or falls with a text from. Its session info is optional in every part: a
// missing object gives an empty one, and a numeric ip_address is dropped while location is kept.
TEST(PushedPayloads, ReadLeniently) {
    EXPECT_EQ(ReadyToLinkPayload::read(bj::parse(R"({"from":"c"})")), (ReadyToLinkPayload{"c", PeerSessionInfo{}}));
    EXPECT_EQ(ReadyToLinkPayload::read(bj::parse(R"({"from":"c","peerSessionInfo":{"ip_address":4,"location":"L"}})")),
              (ReadyToLinkPayload{"c", PeerSessionInfo{std::nullopt, "L"}}));
    EXPECT_EQ(ReadyToLinkPayload::read(bj::parse(R"({"from":"c","peerSessionInfo":{"ip_address":"1.2.3.4"}})")),
              (ReadyToLinkPayload{"c", PeerSessionInfo{"1.2.3.4", std::nullopt}}));
    for (const char* bad : {R"({"peerSessionInfo":{}})", R"({"from":1})", R"("c")"})
        EXPECT_FALSE(ReadyToLinkPayload::read(bj::parse(bad))) << bad;

    EXPECT_EQ(RoomUsersPayload::read(bj::parse(R"({"room":"r","users":["a","b"],"count":2})")),
              (RoomUsersPayload{"r", {"a", "b"}, 2}));
    // The user list has no such partial result. One user that is not text, a count of "1" or 1.5,
    // or a missing room refuses the whole payload.
    for (const char* bad : {R"({"room":"r","users":["a"],"count":"1"})", R"({"room":"r","users":[1],"count":1})",
                            R"({"users":[],"count":0})", R"({"room":"r","users":[],"count":1.5})"})
        EXPECT_FALSE(RoomUsersPayload::read(bj::parse(bad))) << bad;
}

TEST(DevicePayloads, WriteTheirKeysAndLeaveAbsentOnesOut) {
    struct Case {
        bj::value written;
        const char* json;
    };
    // An absent optional writes no key, whereas an empty string is written, as mac_address shows.
    // The first three payload types use camelCase keys and the device id request uses snake_case.
    // Its arguments go by position, so the two "Linux" values are os_family and platform, and the
    // empty fifth one has no key in the expected text.
    const std::vector<Case> cases{
        {RegisterDevicePayload{"123456", "ABC123", "u", std::nullopt, "Linux", std::nullopt}.toJson(),
         R"({"deviceId":"123456","accessCode":"ABC123","uuid":"u","platform":"Linux"})"},
        {RegisterDevicePayload{"1", "A", "u", "aa:bb", "Linux", "box"}.toJson(),
         R"({"deviceId":"1","accessCode":"A","uuid":"u","macAddress":"aa:bb","platform":"Linux","hostname":"box"})"},
        {DeviceIdentifyPayload{"1", "A", "u", std::nullopt}.toJson(), R"({"deviceId":"1","accessCode":"A","uuid":"u"})"},
        {UpdateAccessCodePayload{"1", "B"}.toJson(), R"({"deviceId":"1","accessCode":"B"})"},
        {RetrieveDeviceIdRequest{"", "u", "ABC123", "box", std::nullopt, "Dell", "Linux", "12", "Linux", "0.1.0"}.toJson(),
         R"({"mac_address":"","uuid":"u","access_code":"ABC123","device_name":"box","manufacturer":"Dell",
             "os_family":"Linux","os_version":"12","platform":"Linux","client_version":"0.1.0"})"},
    };
    // Writing null for an absent field would fail here, because the extra key makes the objects
    // differ.
    for (const auto& c : cases) EXPECT_EQ(c.written, bj::parse(c.json)) << c.json;
}

// success must be present and a real boolean; the text "true" is refused. The remaining fields may
// be missing or null.
TEST(HttpAnswers, ReadStrictly) {
    EXPECT_EQ(RetrieveDeviceIdResponse::fromJson(bj::parse(R"({"success":true,"deviceId":null})")),
              (RetrieveDeviceIdResponse{true}));
    EXPECT_EQ(RetrieveDeviceIdResponse::fromJson(bj::parse(R"({"success":false,"error":"e","code":"C"})")),
              (RetrieveDeviceIdResponse{false, std::nullopt, "e", "C"}));
    EXPECT_THROW(RetrieveDeviceIdResponse::fromJson(bj::parse(R"({"success":"true"})")), json::DecodeError);
    EXPECT_THROW(RetrieveDeviceIdResponse::fromJson(bj::parse(R"({"deviceId":"1"})")), json::DecodeError);

    EXPECT_EQ(GetTurnServerResponse::fromJson(bj::parse(
                  R"({"success":true,"iceServers":[{"urls":["turn:a"],"username":"u","credential":"p"}],"ttl":60,"roomId":"r"})")),
              (GetTurnServerResponse{true, std::vector<IceServerConfig>{{{"turn:a"}, "u", "p"}}, 60, "r"}));
    // Strictness reaches into the nested servers: one entry with urls as plain text fails the
    // whole answer, although a room message with the same entry is accepted.
    EXPECT_THROW(GetTurnServerResponse::fromJson(bj::parse(R"({"success":true,"iceServers":[{"urls":"turn:a"}]})")),
                 json::DecodeError);
    EXPECT_THROW(GetTurnServerResponse::fromJson(bj::parse(R"({"success":true,"ttl":"60"})")), json::DecodeError);
    // The loop below would pass without checking anything if the list were empty, so this must
    // hold first.
    ASSERT_FALSE(signalServerURLs().empty());
    for (const auto& url : signalServerURLs()) EXPECT_TRUE(boost::urls::parse_absolute_uri(url)) << url;
}

}  // namespace
}  // namespace korvalinth::signalling
