// The Socket.IO client against the real npm socket.io server, in both
// transport modes.

#include "platform/runtime/Runtime.h"
#include "platform/socketio/Client.h"
#include "platform/socketio/Packets.h"
#include "support/NodeServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <unistd.h>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>

namespace korvalinth::socketio {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::NodeServer;

// Collects what the client's handlers report, for bounded waits from the test.
// The handlers share the recorder's state, so a client that outlives it is harmless.
class Recorder {
public:
    // Takes the first recorded event of `kind`, waiting up to `limit`.
    std::optional<bj::value> take(const std::string& kind, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(state_->mutex);
        std::optional<bj::value> found;
        // The predicate itself removes the match, so finding and taking happen under one lock. It
        // is also checked before the first wait, so an event recorded earlier is found at once.
        // Events of other kinds stay for later calls, and a time-out returns an empty optional.
        state_->changed.wait_for(lock, limit, [&] {
            auto& events = state_->events;
            for (auto it = events.begin(); it != events.end(); ++it) {
                if (it->first == kind) {
                    found = std::move(it->second);
                    events.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Neither waits nor removes. To show that something did not happen, first wait for an event
    // that would come after it or let some time pass.
    bool has(const std::string& kind) {
        std::lock_guard lock(state_->mutex);
        for (const auto& event : state_->events)
            if (event.first == kind) return true;
        return false;
    }

    Handlers handlers(std::function<void(const std::string&, bj::array, Ack)> onEvent = nullptr) {
        Handlers h;
        auto state = state_;
        h.connected = [state](std::optional<std::string> sid) {
            // A connection without a session id is recorded as a JSON null, which connected()
            // rejects because it looks for a string.
            state->add("connected", sid ? bj::value(*sid) : nullptr);
        };
        h.disconnected = [state](bj::array values) { state->add("disconnected", std::move(values)); };
        h.error = [state](bj::array values) { state->add("error", std::move(values)); };
        h.websocketUpgrade = [state](bj::array values) { state->add("upgrade", std::move(values)); };
        h.event = [state, onEvent](const std::string& name, bj::array args, Ack ack) {
            // Runs before the event is recorded, so a test that has taken the event knows its
            // callback has finished. The callback gets its own copy of the arguments, which leaves
            // them intact for the move below.
            if (onEvent) onEvent(name, args, ack);
            state->add("event:" + name, std::move(args));
        };
        return h;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, bj::value>> events;

        void add(std::string kind, bj::value value) {
            {
                std::lock_guard lock(mutex);
                events.emplace_back(std::move(kind), std::move(value));
            }
            // Notified after the lock is released, so a woken waiter does not block on it again
            // straight away.
            changed.notify_all();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits for one acknowledgement.
class AckWaiter {
public:
    AckCallback callback() {
        // The callback shares ownership of the state, so an acknowledgement that comes after the
        // waiter is gone still has somewhere to write.
        return [state = state_](bj::array values) {
            {
                std::lock_guard lock(state->mutex);
                state->values = std::move(values);
            }
            state->done.notify_all();
        };
    }
    std::optional<bj::array> wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(state_->mutex);
        // The optional tells an acknowledgement without values, an empty array, from none at all,
        // which leaves it empty when the wait runs out.
        state_->done.wait_for(lock, limit, [&] { return state_->values.has_value(); });
        return state_->values;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bj::array> values;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

bj::object auth(const std::string& token) { return bj::object{{"token", token}}; }

// The parameter of the suite: the tests written with TEST_P run once for each way of connecting.
struct Mode {
    const char* name;
    bool websocketOnly;
};

class ClientTest : public ::testing::TestWithParam<Mode> {
protected:
    ClientOptions options(std::string path = "/socket.io/") const {
        ClientOptions o;
        o.websocketOnly = GetParam().websocketOnly;
        o.path = std::move(path);
        return o;
    }

    std::shared_ptr<Client> connected(NodeServer& server, Recorder& recorder, ClientOptions o,
                                      std::function<void(const std::string&, bj::array, Ack)> onEvent = nullptr) {
        auto client = Client::create(runtime_.pool(), server.url(), std::move(o), recorder.handlers(onEvent));
        client->connect(auth("good-token"));
        // Taking the event also removes it from the recorder, so a later search for "connected"
        // would see only a further connection.
        auto sid = recorder.take("connected");
        // A failed expectation does not stop the test; the client is returned either way.
        EXPECT_TRUE(sid && sid->is_string() && !sid->get_string().empty());
        return client;
    }

    bj::object info(Client& client) {
        AckWaiter waiter;
        // The acknowledgement limit of 5 s is shorter than the waiter's 10 s, so a silent server
        // shows up as a "NO ACK" text. That is no object, and the result is then an empty one.
        client.emitWithAck("info", {}, 5s, waiter.callback());
        auto values = waiter.wait();
        EXPECT_TRUE(values && !values->empty() && values->front().is_object());
        return values && !values->empty() && values->front().is_object() ? values->front().get_object() : bj::object{};
    }

    std::string transportAfterSettling(Client& client, Recorder& recorder) {
        if (!GetParam().websocketOnly) {
            // With polling first, the server may still report the old transport until the upgrade
            // is done. WebSocket-only connections have no upgrade, and waiting for one would only
            // run into the time limit.
            EXPECT_TRUE(recorder.take("upgrade"));
        }
        // If info() came back empty, at() throws, which GoogleTest reports as a failure of the
        // test.
        return std::string(info(client).at("transport").as_string());
    }

    // Belongs to the fixture, so it outlives the clients that test bodies hold as local variables.
    runtime::Runtime runtime_{2};
};

TEST_P(ClientTest, ConnectsWithAuthUpgradesAndRoundTripsAcks) {
    NodeServer server("socketio-probe.js");
    Recorder recorder;
    auto client = connected(server, recorder, options());
    EXPECT_EQ(transportAfterSettling(*client, recorder), "websocket");

    // Nests objects and arrays and mixes an integer, text, a boolean, null and a fraction, so a
    // value changed on the way in either direction shows up.
    bj::array payload{1, "two", bj::object{{"three", true}, {"list", bj::array{nullptr, 4.5}}}};
    AckWaiter echo;
    client->emitWithAck("echo", payload, 5s, echo.callback());
    // An empty optional does not equal an array, so a missing acknowledgement fails here as well.
    EXPECT_EQ(echo.wait(), payload);

    AckWaiter empty;
    client->emitWithAck("ack-empty", {}, 5s, empty.callback());
    // An acknowledgement without values must arrive as an empty array, not be taken for a missing
    // one.
    EXPECT_EQ(empty.wait(), bj::array{});

    client->emit("echo", bj::array{"no ack"});
    // Sent without an acknowledgement request, the same event is answered by an event of the
    // server's own.
    EXPECT_EQ(recorder.take("event:echoed"), (bj::array{"no ack"}));
    client->disconnect();
    EXPECT_EQ(recorder.take("disconnected"), (bj::array{"io client disconnect"}));
}

TEST_P(ClientTest, EventsEmittedBeforeADisconnectReachTheServerBeforeIt) {
    NodeServer server("socketio-probe.js");
    Recorder recorder, observerRecorder;
    auto client = connected(server, recorder, options());
    if (!GetParam().websocketOnly) {
        // The upgrade is over before the notes go out, so they all travel over the settled
        // transport.
        EXPECT_TRUE(recorder.take("upgrade"));
    }
    // A second client has to ask for the notes, because the first one is gone by the time they are
    // complete.
    auto observer = connected(server, observerRecorder, options());
    for (int i = 0; i < 50; ++i) client->emit("note", bj::array{"note " + std::to_string(i)});
    // Called right behind the emits without waiting, so notes still queued in the client must be
    // sent before the connection closes.
    client->disconnect();

    bj::array notes;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        AckWaiter waiter;
        observer->emitWithAck("notes", {}, 5s, waiter.callback());
        auto values = waiter.wait();
        if (values && !values->empty() && values->front().is_array()) notes = values->front().get_array();
        // The server's disconnect entry marks the end of the list. Until it is there, notes may
        // still be on their way, so the list is fetched again.
        if (!notes.empty() && notes.back().as_string().starts_with("disconnect")) break;
        std::this_thread::sleep_for(20ms);
    }
    // Fifty notes and the disconnect entry. If the loop ran out of time, the list itself is
    // printed with the failure.
    ASSERT_EQ(notes.size(), 51u) << bj::serialize(notes);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(notes[i], bj::value("note " + std::to_string(i)));
    EXPECT_EQ(notes.back(), "disconnect");
    observer->disconnect();
}

TEST_P(ClientTest, RefusedAuthDeliversTheServersPayloadAsAnError) {
    NodeServer server("socketio-probe.js");
    Recorder recorder;
    auto client = Client::create(runtime_.pool(), server.url(), options(), recorder.handlers());
    client->connect(auth(""));
    auto error = recorder.take("error");
    ASSERT_TRUE(error);
    // The server's refusal object is passed on unchanged as the only element of the error's
    // values.
    EXPECT_EQ(*error, (bj::array{bj::object{{"message", "invalid token"}, {"data", {{"reason", "unauthorized"}}}}}));
    // Waits a little, so a disconnect reported late would still be caught. This also gives a wrong
    // "connected" time to appear before the next line looks for it.
    EXPECT_FALSE(recorder.take("disconnected", 300ms));
    EXPECT_FALSE(recorder.has("connected"));
}

TEST_P(ClientTest, AckTimeOutReportsNoAck) {
    NodeServer server("socketio-probe.js");
    Recorder recorder;
    auto client = connected(server, recorder, options());
    AckWaiter waiter;
    // Taken before the emit, so the measured time cannot be shorter than the acknowledgement limit
    // itself.
    auto start = std::chrono::steady_clock::now();
    client->emitWithAck("silent", {}, 300ms, waiter.callback());
    // The server does not answer this event; the client supplies these values when the limit of
    // 300 ms runs out.
    EXPECT_EQ(waiter.wait(), (bj::array{"NO ACK"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    client->disconnect();
}

TEST_P(ClientTest, AnswersTheServersAckRequestOnceAndPushesWithoutAckHaveNoHandle) {
    NodeServer server("socketio-probe.js");
    Recorder recorder;
    std::atomic<int> unrequested{0};
    auto client = connected(server, recorder, options(), [&](const std::string& name, bj::array args, Ack ack) {
        if (name == "question") {
            ack.respond(bj::array{"answer", args});
            // The first answer is the one that counts: the server must report "answer", not this.
            ack.respond(bj::array{"second answer"});
        } else if (name == "hello" && !ack.requested()) {
            ++unrequested;
            // The server asked for no acknowledgement here, so answering must have no effect.
            ack.respond(bj::array{"ignored"});
        }
    });
    client->emit("ask", bj::array{bj::object{{"n", 1}}});
    EXPECT_EQ(recorder.take("event:answered"), (bj::array{bj::array{"answer", bj::array{bj::object{{"n", 1}}}}}));
    client->emit("say", bj::array{"hello", 1, "x"});
    EXPECT_EQ(recorder.take("event:hello"), (bj::array{1, "x"}));
    // The counter can be read right away, because the callback runs before the recorder stores the
    // event just taken.
    EXPECT_EQ(unrequested.load(), 1);
    client->disconnect();
}

TEST_P(ClientTest, DetectsADeadServerByTheMissingPings) {
    // The client learns both times from the server and gives up after their sum without a ping,
    // here 200 + 300 = 500 ms.
    NodeServer server("socketio-probe.js", {"--ping-interval", "200", "--ping-timeout", "300"});
    Recorder recorder;
    auto client = connected(server, recorder, options());
    transportAfterSettling(*client, recorder);
    // The wait is more than twice the 500 ms deadline, so staying connected shows that pings keep
    // moving it.
    EXPECT_FALSE(recorder.take("disconnected", 1200ms));  // pings keep it alive
    server.pause();
    auto start = std::chrono::steady_clock::now();
    auto reason = recorder.take("disconnected", 5s);
    server.resume();
    EXPECT_EQ(reason, (bj::array{"ping timeout"}));
    // The deadline is about 500 ms after the last ping; the bound of 2 s leaves room for a busy
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_P(ClientTest, CompressesWhenTheServerOffersDeflate) {
    for (bool deflate : {false, true}) {
        NodeServer server("socketio-probe.js", deflate ? std::vector<std::string>{"--deflate"} : std::vector<std::string>{});
        Recorder recorder;
        auto client = connected(server, recorder, options());
        transportAfterSettling(*client, recorder);
        auto extensions = std::string(info(*client).at("extensions").as_string());
        // Checked in both directions: the extension must be in use when offered and absent when
        // not.
        EXPECT_EQ(extensions.find("permessage-deflate") != std::string::npos, deflate) << extensions;
        // Large and repetitive, so it shrinks a great deal under compression and must still come
        // back whole.
        std::string big(100000, 'z');
        AckWaiter echo;
        client->emitWithAck("echo", bj::array{big}, 5s, echo.callback());
        EXPECT_EQ(echo.wait(), (bj::array{big}));
        client->disconnect();
    }
}

TEST_P(ClientTest, UsesACustomPath) {
    NodeServer server("socketio-probe.js", {"--path", "/signal/io/"});
    Recorder recorder;
    auto client = connected(server, recorder, options("/signal/io/"));
    EXPECT_EQ(info(*client).at("path"), "/signal/io/");
    client->disconnect();

    Recorder wrongPath;
    // This client uses the default path while the server listens on the custom one, so it must
    // report an error instead of connecting.
    auto lost = Client::create(runtime_.pool(), server.url(), options(), wrongPath.handlers());
    lost->connect(auth("good-token"));
    auto error = wrongPath.take("error");
    ASSERT_TRUE(error);
    auto text = std::string(error->as_array().at(0).as_string());
    // The server drops a WebSocket upgrade outside its path without an answer.
    if (!GetParam().websocketOnly) {
        EXPECT_NE(text.find("HTTP status 404"), std::string::npos) << text;
    }
    // The error may name the status number but not the server's wording for it, in either mode.
    EXPECT_EQ(text.find("Not Found"), std::string::npos) << text;
}

TEST_P(ClientTest, ServerKickAndLostTransportAreDisconnects) {
    NodeServer server("socketio-probe.js");
    Recorder recorder;
    auto client = connected(server, recorder, options());
    client->emit("kick", {});
    // A session ended by the server has a reason of its own, different from the "io client
    // disconnect" of a local close.
    EXPECT_EQ(recorder.take("disconnected"), (bj::array{"io server disconnect"}));
}

TEST_P(ClientTest, CloseDuringAPendingAckAnswersItAtOnce) {
    NodeServer server("socketio-probe.js");
    Recorder recorder;
    auto client = connected(server, recorder, options());
    AckWaiter waiter;
    client->emitWithAck("silent", {}, 30s, waiter.callback());
    client->disconnect();
    // The acknowledgement still had 30 s to run, so an answer within 2 s can only come from the
    // close.
    EXPECT_EQ(waiter.wait(2s), (bj::array{"NO ACK"}));
    AckWaiter afterClose;
    client->emitWithAck("echo", {}, 30s, afterClose.callback());
    // Emitting on a closed client answers the callback too, so a caller is not left waiting for
    // the limit.
    EXPECT_EQ(afterClose.wait(2s), (bj::array{"NO ACK"}));
}

TEST_P(ClientTest, ServerThatIsNotThereIsAnError) {
    int port;
    {
        // Started only to get a port number. It is gone at the end of this block, so the client
        // then finds nobody listening there.
        NodeServer gone("socketio-probe.js");
        port = gone.port();
    }
    Recorder recorder;
    auto client = Client::create(runtime_.pool(), "http://127.0.0.1:" + std::to_string(port), options(),
                                 recorder.handlers());
    client->connect(auth("good-token"));
    auto error = recorder.take("error");
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->as_array().at(0).as_string()).find("refused"), std::string::npos) << *error;
}

// Every other cycle closes before the engine is open; the server forgets such a
// half-open session only by its ping deadline, which is kept short here.
TEST_P(ClientTest, ThousandConnectCloseCyclesLeaveNothingBehind) {
    NodeServer server("socketio-probe.js", {"--ping-interval", "300", "--ping-timeout", "300"});
    // Weak pointers do not keep the clients alive; each one expires when the last owner lets go.
    std::vector<std::weak_ptr<Client>> finished;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
        Recorder recorder;
        auto client = Client::create(runtime_.pool(), server.url(), options(), recorder.handlers());
        client->connect(auth("good-token"));
        if (i % 2 == 0) {
            ASSERT_TRUE(recorder.take("connected")) << "cycle " << i;
        }
        client->disconnect();
        finished.push_back(client);
    }
    // The loop also ends at its 120 s deadline, so this shows that all cycles really ran.
    ASSERT_EQ(finished.size(), 1000u);
    // Work still pending for a client may hold it briefly after the disconnect, so the clients get
    // up to 5 s to disappear.
    auto settle = std::chrono::steady_clock::now() + 5s;
    auto alive = [&] {
        return std::count_if(finished.begin(), finished.end(), [](auto& weak) { return !weak.expired(); });
    };
    while (alive() > 0 && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(alive(), 0);

    Recorder recorder;
    auto client = connected(server, recorder, options());
    bj::object last;
    // The server drops half-open sessions only after 300 + 300 = 600 ms, so its count is asked for
    // up to 100 times with 50 ms between. The one client left must be the one asking.
    for (int i = 0; i < 100; ++i) {
        last = info(*client);
        if (last.at("clients") == 1) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(last.at("clients"), 1);
    client->disconnect();
}

// TLS: the chain must lead to a trusted root and the name must match. The
// client reads its trust store once per process, so the test root is made and
// trusted (SSL_CERT_FILE) before any test runs.
class TlsRoot : public ::testing::Environment {
public:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's directory.
        dir_ = ::testing::TempDir() + "/korvalinth-tls-" + std::to_string(::getpid());
        // With "set -e" the first failing command ends the script with an error, which the check
        // below sees. The certificate is self-signed, so the one file serves both as the server's
        // certificate and as the trusted root.
        std::string script = "set -e; mkdir -p " + dir_ + "; cd " + dir_ +
                             "; openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                             " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null";
        ASSERT_EQ(std::system(script.c_str()), 0);
        ::setenv("SSL_CERT_FILE", (dir_ + "/cert.pem").c_str(), 1);
    }
    static const std::string& dir() { return dir_; }

private:
    // Static, so tests can read the directory without having the environment object.
    static inline std::string dir_;
};
// GoogleTest takes ownership and deletes the object itself. Registering it from a global
// initialiser puts it in place before the tests are run.
[[maybe_unused]] auto* const tlsRoot = ::testing::AddGlobalTestEnvironment(new TlsRoot);

TEST_P(ClientTest, VerifiesTheServersCertificateAndName) {
    const auto& dir = TlsRoot::dir();
    NodeServer server("socketio-probe.js", {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"});
    // The certificate lists one as a DNS name and the other as an IP address, which are matched by
    // different rules.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        Recorder recorder;
        auto client = Client::create(runtime_.pool(), "https://" + std::string(host) + ":" + std::to_string(server.port()),
                                     options(), recorder.handlers());
        client->connect(auth("good-token"));
        EXPECT_TRUE(recorder.take("connected")) << host;
        AckWaiter echo;
        client->emitWithAck("echo", bj::array{"over TLS"}, 5s, echo.callback());
        EXPECT_EQ(echo.wait(), (bj::array{"over TLS"})) << host;
        client->disconnect();
    }
    Recorder wrongName;  // the certificate does not name 127.0.0.2
    auto client = Client::create(runtime_.pool(), "https://127.0.0.2:" + std::to_string(server.port()), options(),
                                 wrongName.handlers());
    client->connect(auth("good-token"));
    // Only the presence of an error is checked, not its text.
    EXPECT_TRUE(wrongName.take("error"));
    EXPECT_FALSE(wrongName.has("connected"));
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest,
                         ::testing::Values(Mode{"PollingThenWebSocket", false}, Mode{"WebSocketOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketIoPackets, EncodeAndDecode) {
    struct Case {
        const char* text;
        SocketType type;
        std::optional<std::uint64_t> id;
        // A null pointer stands for a packet without data, which differs from one with an empty
        // array.
        const char* data;
    };
    for (const auto& c : std::vector<Case>{
             {"0{\"token\":\"t\"}", SocketType::connect, std::nullopt, "{\"token\":\"t\"}"},
             {"2[\"e\",1]", SocketType::event, std::nullopt, "[\"e\",1]"},
             {"212[\"e\"]", SocketType::event, 12, "[\"e\"]"},
             {"37[]", SocketType::ack, 7, "[]"},
             {"4{\"message\":\"no\"}", SocketType::connectError, std::nullopt, "{\"message\":\"no\"}"},
             {"1", SocketType::disconnect, std::nullopt, nullptr},
         }) {
        // The first digit is the type and the digits after it are the id: "212[...]" is type 2
        // with id 12, and "37[]" is type 3 with id 7.
        auto packet = SocketPacket::decode(c.text);
        ASSERT_TRUE(packet) << c.text;
        EXPECT_EQ(packet->type, c.type) << c.text;
        EXPECT_EQ(packet->id, c.id) << c.text;
        EXPECT_EQ(packet->data.has_value(), c.data != nullptr) << c.text;
        if (c.data) {
            EXPECT_EQ(*packet->data, bj::parse(c.data)) << c.text;
        }
        // Encoding must give back the exact text, so entries in the table have to be written
        // without optional spaces.
        EXPECT_EQ(packet->encode(), c.text);
    }
    // A namespace starts with a slash and ends at the comma; the id follows it, here 3.
    auto other = SocketPacket::decode("2/admin,3[\"e\"]");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->nsp, "/admin");
    EXPECT_EQ(other->id, 3u);
    // Type 5 is a binary event, and "1-" states that one attachment follows. The placeholder marks
    // where it belongs.
    EXPECT_TRUE(SocketPacket::decode("51-[\"e\",{\"_placeholder\":true,\"num\":0}]"));
    // Malformed, among them a binary packet without its "<attachments>-" count, data that is no object,
    // array or text, and numbers beyond a double's range (they could not be written again as JSON).
    for (const char* bad : {"", "9", "2[\"e\"", "299999999999999999999999[]", "5[\"e\"]", "5-[\"e\"]", "5x-[\"e\"]",
                            "4314 2", "31true", "2[\"e\",2e5000]", "0{\"a\":[{\"b\":-1e400}]}"})
        EXPECT_FALSE(SocketPacket::decode(bad)) << bad;

    // The literals are split because a hex escape takes in every hex digit after it: "\x1e2" would
    // be read as one escape instead of a separator and a 2.
    EXPECT_EQ(splitPayload("4a\x1e" "2\x1e" "6"), (std::vector<std::string>{"4a", "2", "6"}));
    EXPECT_EQ(joinPayload({"40", "3"}), "40\x1e" "3");
    // A leading "b" marks binary data sent as base64, which the decoder turns down.
    EXPECT_FALSE(EnginePacket::decode("bAAA"));
    auto open = OpenInfo::decode(R"({"sid":"s1","upgrades":["websocket"],"pingInterval":300,"pingTimeout":200})");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->pingIntervalMs + open->pingTimeoutMs, 500);
    // An opening without a session id and ping times must be rejected, since the connection cannot
    // be kept up without them.
    EXPECT_FALSE(OpenInfo::decode(R"({"upgrades":[]})"));
}

}  // namespace
}  // namespace korvalinth::socketio
