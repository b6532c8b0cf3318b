// SocketClient against the local signalling server (npm socket.io).

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Timing.h"
#include "signalling/SocketClient.h"
#include "support/HostToken.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <gtest/gtest.h>

namespace korvalinth::signalling {
namespace {

using namespace std::chrono_literals;
using testing::hostToken;
using testing::NodeServer;
using testing::postJson;
using testing::runOnMain;
using Event = SocketClient::ServerEvent;

// Drives a SocketClient against a signalling server process and checks the events,
// acknowledgements and errors that come out. The fixture gives a test its own runtime, server and
// client; client calls go through runOnMain, while server-side behaviour is set off by HTTP posts
// to the /test/ routes. Events come in order from the stream that connect returns, so a test
// consumes Connected before it expects a later event. Where a post is answered only once the
// client acknowledges, it runs on a second thread while the test thread reads the event.
// PlainRecord serves as a payload that the client cannot send, and the last test checks describe
// without a server.
struct PlainRecord {
    int value = 1;
};

class SocketClientTest : public ::testing::Test {
protected:
    SocketClientTest() : server_("signalling-server.js", {"--test-control"}) {}

    // Waits (bounded) for the next event; nothing when the stream ended.
    std::optional<Event> next(SocketClient::EventStream stream, std::chrono::milliseconds limit = 10s) {
        // The reader is a named local: g++ 12 destroys a capturing temporary in a
        // co_await expression twice.
        return runOnMain(runtime_, [stream, limit]() -> awaitable<std::optional<Event>> {
            auto read = [stream] { return stream.next(); };
            // The outer limit is 5s longer than the inner one, so the read's own time-out decides
            // first: with the default, the read gives up after 10s and runOnMain would only do so
            // after 15s.
            co_return co_await runtime::withTimeout(limit, read);
        }, limit + 5s);
    }

    // Takes one event off the stream and demands that it holds a Case. An event of another type is
    // consumed as well, so a later call does not see it again. It throws instead of using EXPECT
    // because there would be no value to return; the index in the text is the position in the
    // event's variant.
    template <class Case>
    Case expect(SocketClient::EventStream stream) {
        auto event = next(stream);
        if (!event) throw std::runtime_error("the stream ended");
        auto* value = std::get_if<Case>(&event->value);
        if (!value) throw std::runtime_error("another event came, index " + std::to_string(event->value.index()));
        return *value;
    }

    // Returns the stream without waiting for the outcome: success or refusal arrives on it later,
    // as Connected or ConnectError.
    SocketClient::EventStream connect(bool websocketOnly = false, std::string token = hostToken()) {
        return runOnMain(runtime_, [this, websocketOnly, token] {
            return client_.connect(server_.url(), token, websocketOnly);
        });
    }

    // Waits up to 5 seconds for the server's acknowledgement and returns its argument list, so
    // callers look at element 0 for the reply object. A failure comes out as SocketClient::Error.
    bj::array ack(std::string event, bj::value payload) {
        return runOnMain(runtime_, [this, event, payload] { return client_.emitWithAck(event, payload, 5.0); });
    }

    // Retrieves a Device ID over HTTP and registers it on the connection.
    std::string registerDevice(const std::string& uuid = "install-1") {
        // The ID has to be retrieved before it can be registered, and the same uuid and "ABC123"
        // go into both requests. A reply without an ID makes value() throw, while a refused
        // registration is recorded by EXPECT and the ID is still returned.
        auto retrieved = postJson(server_.port(), "/api/retrieveDeviceId",
                                  RetrieveDeviceIdRequest{"", uuid, "ABC123"}.toJson());
        auto deviceId = RetrieveDeviceIdResponse::fromJson(retrieved.body).deviceId.value();
        auto reply = ack("register-device", RegisterDevicePayload{deviceId, "ABC123", uuid}.toJson());
        EXPECT_EQ(SocketAck::fromJson(reply.at(0)).status, AckStatus::success);
        return deviceId;
    }

    // The order of these members matters: client_ is built from runtime_'s pool, so the runtime
    // has to come first. Destruction runs backwards, which takes the client down before the server
    // and the runtime.
    runtime::Runtime runtime_{2};
    NodeServer server_;
    SocketClient client_{runtime_.pool()};
};

TEST_F(SocketClientTest, WithoutAConnectionNothingIsSent) {
    // With no connection, disconnect and both forms of emit complete quietly. Only emitWithAck
    // reports the problem, since its caller is waiting for a reply.
    runOnMain(runtime_, [this]() -> awaitable<void> {
        co_await client_.disconnect();
        co_await client_.emit("room-message", bj::value("x"));
        co_await client_.emit("room-message");
    });
    try {
        ack("join-room", "r1");
        FAIL() << "no error";
    } catch (const SocketClient::Error& error) {
        EXPECT_EQ(error.error(), SocketClient::SocketError::notConnected);
        EXPECT_STREQ(error.what(), "notConnected");
    }
}

TEST_F(SocketClientTest, ConnectsRegistersAndIsRefusedWithTheServersReason) {
    // The same client goes through both passes, so the second one also shows that it can connect
    // again after the disconnect at the end of the first.
    for (bool websocketOnly : {false, true}) {
        auto stream = connect(websocketOnly);
        auto connected = expect<Event::Connected>(stream);
        ASSERT_TRUE(connected.socketID);
        EXPECT_FALSE(connected.socketID->empty());
        registerDevice(websocketOnly ? "install-ws" : "install-polling");

        // The refusal is armed before the request goes out. It comes back as an ordinary
        // acknowledgement with status businessError and the server's reason, not as an exception.
        postJson(server_.port(), "/test/refuse-next-register", bj::object{{"reason", "conflict"}});
        auto refused = SocketAck::fromJson(ack("register-device", RegisterDevicePayload{"000000", "ABC123", "u"}.toJson()).at(0));
        EXPECT_EQ(refused.status, AckStatus::businessError);
        EXPECT_EQ(refused.reason, "conflict");

        // This connect is made while the first connection is still up. It has to end the first
        // stream even though the new attempt itself is refused, and the refusal must show up on
        // the new stream only.
        auto badToken = connect(websocketOnly, hostToken("another-secret"));
        auto leftover = next(stream, 2s);
        // If an event does turn up, the output gives its variant index and, for index 2, its
        // message. The std::get<2> ties this line to the order of the alternatives in ServerEvent.
        EXPECT_FALSE(leftover) << "the first stream ends, not " << (leftover ? leftover->value.index() : 99) << " "
                                << (leftover && leftover->value.index() == 2 ? std::get<2>(leftover->value).message : "");
        EXPECT_EQ(expect<Event::ConnectError>(badToken).message, "unauthorized: invalid token signature");
        runOnMain(runtime_, [this] { return client_.disconnect(); });
    }
}

TEST_F(SocketClientTest, EmptyTokenIsSentAndRefused) {
    // The client does not reject an empty token itself; the error text expected here is the
    // server's answer.
    auto stream = connect(true, "");
    EXPECT_EQ(expect<Event::ConnectError>(stream).message, "unauthorized: missing token");
}

TEST_F(SocketClientTest, SecondConnectFinishesTheFirstStreamFirst) {
    auto first = connect();
    expect<Event::Connected>(first);
    auto second = connect();
    // The replaced stream simply ends: a Disconnected event on it would make this check fail.
    EXPECT_FALSE(next(first, 2s)) << "the first stream ended";
    auto connected = expect<Event::Connected>(second);
    EXPECT_TRUE(connected.socketID);
}

TEST_F(SocketClientTest, ReadyToLinkIsAnsweredThroughItsHandler) {
    auto stream = connect();
    expect<Event::Connected>(stream);
    auto deviceId = registerDevice();

    // The post returns only after the client has answered the event, so it needs its own thread.
    // Made on the test thread it would block before the code below could read the event and
    // respond.
    auto link = std::async(std::launch::async, [&] {
        return postJson(server_.port(), "/test/ready-to-link",
                        bj::object{{"deviceId", deviceId},
                                   {"from", "controller-7"},
                                   {"peerSessionInfo", {{"ip_address", 42}, {"location", "Lab"}}}});
    });
    auto request = expect<Event::ReadyToLink>(stream);
    EXPECT_EQ(request.payload.from, "controller-7");
    ASSERT_TRUE(request.payload.peerSessionInfo);
    // The ip_address sent above is the number 42, not a string. The wrong type costs only that
    // field, while location and the rest of the request survive.
    EXPECT_EQ(request.payload.peerSessionInfo->ipAddress, std::nullopt);
    EXPECT_EQ(request.payload.peerSessionInfo->location, "Lab");
    // The array is the acknowledgement's argument list and comes back unchanged as "answer", here
    // with one object in it.
    request.ack.respond(bj::array{bj::object{{"roomId", "abc1234"}, {"status", "success"}}});
    EXPECT_EQ(link.get().body.at("answer"), (bj::array{bj::object{{"roomId", "abc1234"}, {"status", "success"}}}));

    auto busy = std::async(std::launch::async, [&] {
        return postJson(server_.port(), "/test/ready-to-link", bj::object{{"deviceId", deviceId}});
    });
    expect<Event::ReadyToLink>(stream).ack.respondError("DEVICE_BUSY", "busy");
    EXPECT_EQ(busy.get().body.at("answer"),
              (bj::array{bj::object{{"status", "error"}, {"message", "busy"}, {"code", "DEVICE_BUSY"}}}));
    auto noCode = std::async(std::launch::async, [&] {
        return postJson(server_.port(), "/test/ready-to-link", bj::object{{"deviceId", deviceId}});
    });
    // Without a code the "code" key is left out of the answer altogether, not sent as null.
    expect<Event::ReadyToLink>(stream).ack.respondError(std::nullopt, "no");
    EXPECT_EQ(noCode.get().body.at("answer"), (bj::array{bj::object{{"status", "error"}, {"message", "no"}}}));
}

TEST_F(SocketClientTest, MalformedPushesAreDroppedOrRefused) {
    auto stream = connect();
    expect<Event::Connected>(stream);
    auto push = [&](const char* event, bj::array args, bool withAck = false) {
        return postJson(server_.port(), "/test/push",
                        bj::object{{"event", event}, {"args", std::move(args)}, {"withAck", withAck}});
    };
    const bj::object malformed{{"status", "error"}, {"message", "malformed payload"}};
    // The client answers these two pushes itself, the first having no arguments and the second no
    // "from". That is why the posts can run on the test thread, with no event read in between.
    EXPECT_EQ(push("ready-to-link", {}, true).body.at("answers"), (bj::array{malformed}));
    EXPECT_EQ(push("ready-to-link", {bj::object{{"peerSessionInfo", bj::object{}}}}, true).body.at("answers"),
              (bj::array{malformed}));
    // These five pushes have wrong types, no arguments or an unknown event name, such as a roomId
    // of 7 or a count of "1" in quotes. None may surface. The valid push after them proves it:
    // events keep their order, so reading "r9" first means that nothing was queued before it.
    push("join-room-success", {bj::object{{"roomId", 7}}});
    push("room-users", {bj::object{{"room", "r"}, {"users", bj::array{"a"}}, {"count", "1"}}});
    push("room-message", {bj::object{{"room", 5}, {"message", nullptr}}});
    push("room-message", {});
    push("something-else", {1});
    push("join-room-success", {bj::object{{"roomId", "r9"}}});
    EXPECT_EQ(expect<Event::JoinRoomSuccess>(stream).roomId, "r9");
    // A null message under a valid room is kept and marked as an Unknown kind, whereas the earlier
    // push with room 5 was dropped.
    push("room-message", {bj::object{{"room", "r9"}, {"message", nullptr}}});
    auto envelope = expect<Event::RoomMessage>(stream).envelope;
    EXPECT_EQ(envelope.room, "r9");
    EXPECT_EQ(envelope.kind, (RoomMessageKind{RoomMessageKind::Unknown{"<malformed>"}}));
    auto onlyFrom = std::async(std::launch::async, [&] {
        return push("ready-to-link", {bj::object{{"from", "c"}}}, true);
    });
    auto request = expect<Event::ReadyToLink>(stream);
    // A missing peerSessionInfo is read as a default PeerSessionInfo, not as an empty optional, so
    // "from" alone is enough for a valid request.
    EXPECT_EQ(request.payload.peerSessionInfo, PeerSessionInfo{});
    request.ack.respond({});
    onlyFrom.get();
}

TEST_F(SocketClientTest, JoinsARoomAndRelaysRoomMessages) {
    auto stream = connect();
    // The socket ID is kept because the server lists room members by it: after the join, the user
    // list must hold just this one and a count of 1.
    auto sid = expect<Event::Connected>(stream).socketID.value();
    auto joined = SocketAck::fromJson(ack("join-room", "room777").at(0));
    EXPECT_EQ(joined.status, AckStatus::success);
    EXPECT_EQ(joined.roomId, "room777");
    EXPECT_EQ(expect<Event::JoinRoomSuccess>(stream).roomId, "room777");
    auto users = expect<Event::RoomUsers>(stream).payload;
    EXPECT_EQ(users, (RoomUsersPayload{"room777", {sid}, 1}));
    postJson(server_.port(), "/test/room-message",
             bj::object{{"room", "room777"}, {"message", {{"type", "sdp"}, {"content", "v=0"}}}});
    EXPECT_EQ(expect<Event::RoomMessage>(stream).envelope,
              (RoomMessageEnvelope{"room777", {RoomMessageKind::Sdp{"v=0"}}}));
}

TEST_F(SocketClientTest, AckTimeOutAndUnsendablePayloads) {
    auto stream = connect(true);
    expect<Event::Connected>(stream);
    auto start = std::chrono::steady_clock::now();
    try {
        // The server never acknowledges this event name, so only the 0.3 second limit can end the
        // wait. The elapsed-time check below shows that the client really waited and did not fail
        // at once.
        runOnMain(runtime_, [this] { return client_.emitWithAck("no-such-request", 0.3); });
        FAIL() << "no time-out";
    } catch (const SocketClient::Error& error) {
        EXPECT_EQ(error.error(), SocketClient::SocketError::ackTimeout);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    try {
        runOnMain(runtime_, [this] { return client_.emitWithAck("join-room", PlainRecord{}, 5.0); });
        FAIL() << "sent";
    } catch (const SocketClient::Error& error) {
        EXPECT_EQ(error.error(), SocketClient::SocketError::invalidPayload);
    }
    // The payload that made emitWithAck throw invalidPayload is swallowed here: emit has no reply
    // through which to report it. The join afterwards shows that neither attempt harmed the
    // connection.
    runOnMain(runtime_, [this] { return client_.emit("room-message", PlainRecord{}); });
    auto empty = ack("join-room", bj::value("after"));  // the connection still works
    EXPECT_EQ(SocketAck::fromJson(empty.at(0)).roomId, "after");
}

TEST_F(SocketClientTest, CloseDuringAPendingAckEndsItAndDropsLaterEvents) {
    auto stream = connect();
    expect<Event::Connected>(stream);
    std::optional<SocketClient::SocketError> outcome;
    bool done = false;
    // The request is spawned rather than run through runOnMain because it has to stay pending
    // while the test disconnects. It writes to outcome and done by reference, so the test pumps
    // until done is set before it reads the result.
    asio::co_spawn(
        runtime_.main(),
        [this, &outcome]() -> awaitable<void> {
            try {
                co_await client_.emitWithAck("no-such-request", 30.0);
            } catch (const SocketClient::Error& error) {
                outcome = error.error();
            }
        },
        [&done](std::exception_ptr) { done = true; });
    // The predicate is never true, so this just pumps the main loop for 200ms, giving the request
    // time to start before the disconnect.
    testing::pumpUntil([] { return false; }, 200ms);
    runOnMain(runtime_, [this] { return client_.disconnect(); });
    EXPECT_TRUE(testing::pumpUntil([&] { return done; }, 5s));
    // The disconnect ends the wait within 5s instead of the 30s asked for, and reports it as
    // ackTimeout. The stream then ends without a Disconnected event.
    EXPECT_EQ(outcome, SocketClient::SocketError::ackTimeout);
    EXPECT_FALSE(next(stream, 1s));
}

TEST_F(SocketClientTest, ServerDropIsADisconnect) {
    auto stream = connect();
    expect<Event::Connected>(stream);
    postJson(server_.port(), "/test/drop", bj::object{});
    // Unlike a disconnect by the client, a drop by the server is delivered as an event with its
    // reason.
    EXPECT_EQ(expect<Event::Disconnected>(stream).reason, "io server disconnect");
}

TEST(SocketClientDescribe, JoinsValuesByTheRules) {
    // Top-level values are joined with " | ", and an empty list gives the fallback. An object with
    // a string "message" is reduced to that text; otherwise its pairs are listed by key, so
    // message, b, a comes out as a, b, message. Inner arrays keep brackets and commas:
    // [1,null,{"k":"v"}] becomes "[1, null, k=v]".
    struct Case {
        const char* values;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{
             {"[]", "fallback"},
             {R"(["a","b"])", "a | b"},
             {R"([{"message":"invalid token","data":1}])", "invalid token"},
             {R"([{"message":3,"b":true,"a":[1,"x"]}])", "a=[1, x], b=true, message=3"},
             {R"([[1,null,{"k":"v"}]])", "[1, null, k=v]"},
             {R"([2.5,false,7])", "2.5 | false | 7"},
         }) {
        EXPECT_EQ(SocketClient::describe(bj::parse(c.values).as_array(), "fallback"), c.text) << c.values;
    }
}

}  // namespace
}  // namespace korvalinth::signalling
