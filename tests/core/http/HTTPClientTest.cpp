/*
 * Runs HTTPClient against loopback servers with scripted replies, and checks both what the caller
 * gets back and what went over the wire. The suite set-up makes certificates and points OpenSSL's
 * environment at them once, before a fixture builds its session. A test then starts a server with
 * a handler and calls health() or post(), which run the client's coroutine through runOnMain and
 * hand back its result or exception. Afterwards it looks at the requests the server recorded in
 * received().
 */
#include "core/http/GetTurnServerRequest.h"
#include "core/http/HTTPClient.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include "LocalHttpServer.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using Reply = LocalHttpServer::Reply;

// The type post() decodes answers into. Its text is required and must be a string, so a missing or
// mistyped field makes a 2xx answer fail to decode.
struct Greeting {
    std::string text;
    static Greeting fromJson(const boost::json::value& value) {
        return {json::StrictReader(value, "Greeting").required<std::string>("text")};
    }
};

// value() throws when the text does not parse, so a mistyped URL in a test fails there and not
// inside the client.
boost::urls::url url(const std::string& text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

// Certificates made for this run; the test CA is the only trust anchor.
class HTTPClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/korvalinth-http-test.XXXXXX";
        certificates_ = mkdtemp(pattern);
        const auto command =
            std::string(KORVALINTH_SOURCE_DIR "/tests/core/http/make-test-certs.sh ") + certificates_.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The last argument overwrites a value inherited from the shell, which would otherwise
        // decide whom the tests trust.
        setenv("SSL_CERT_FILE", (certificates_ / "ca.pem").c_str(), 1);
        // Replaces the system's certificate directory as well, whose CAs would otherwise still
        // count. OpenSSL looks files up here by subject hash, so a certificate is not trusted
        // merely for lying in this directory as name.pem.
        setenv("SSL_CERT_DIR", certificates_.c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certificates_); }

    // "localhost" gives localhost.pem and localhost.key in the suite's directory, so a name works
    // here if the script made both files for it.
    static LocalHttpServer::Tls certificate(const std::string& name) {
        return {(certificates_ / (name + ".pem")).string(), (certificates_ / (name + ".key")).string()};
    }

    std::unique_ptr<LocalHttpServer> httpsServer(LocalHttpServer::Handler handler,
                                                 const std::string& certificateName = "localhost") {
        return std::make_unique<LocalHttpServer>(std::move(handler), certificate(certificateName));
    }

    // Ends without a slash, so tests append a path that starts with one. The host can be changed
    // to reach the same server by address.
    static std::string base(const LocalHttpServer& server, const std::string& host = "localhost") {
        return "https://" + host + ":" + std::to_string(server.port());
    }

    // Returns false for an answer outside 2xx or a scheme that is not spoken, while time-outs and
    // TLS failures come out as exceptions.
    bool health(const std::string& base, std::chrono::steady_clock::duration timeout = 5s) {
        return testing::runOnMain(runtime_, [&]() -> awaitable<bool> { co_return co_await client_.health(url(base), timeout); });
    }

    // The answer is decoded as a Greeting whatever the request type is, so the tests can send a
    // real request body and still get a trivial reply. Without a token no Authorization header is
    // sent.
    template <class Body>
    Greeting post(const std::string& to, Body body, std::optional<std::string> token = std::nullopt) {
        return testing::runOnMain(runtime_, [&]() -> awaitable<Greeting> {
            co_return co_await client_.postJSON<Greeting>(url(to), body, token);
        });
    }

    static inline std::filesystem::path certificates_;
    runtime::Runtime runtime_;
    http::UrlSession session_;
    // Must stay below runtime_ and session_: members are built in declaration order, and the
    // client's constructor takes both.
    HTTPClient client_{runtime_.pool(), session_};
};

Reply answer(unsigned status, std::string body = {}) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// The bytes go out untouched, and status, headers, body and chunked are ignored, so the answer may
// contradict itself.
Reply rawAnswer(std::string bytes) {
    Reply reply;
    reply.raw = std::move(bytes);
    return reply;
}

// Location points back at the same server, so a client that followed it would show up as a second
// received request.
Reply movedAnswer(unsigned status, std::string body = {}) {
    auto reply = answer(status, std::move(body));
    reply.headers = {{"Location", "/elsewhere"}};
    return reply;
}

Reply delayed(Reply reply, std::chrono::milliseconds delay) {
    reply.delay = delay;
    return reply;
}

GetTurnServerRequest turnRequest(std::optional<std::string> roomId, std::optional<std::int64_t> ttl) {
    GetTurnServerRequest request;
    request.roomId = std::move(roomId);
    request.ttl = ttl;
    return request;
}

const Reply greeting = answer(200, R"({"text":"hi"})");

TEST_F(HTTPClientTest, HealthIsTrueExactlyForStatus200To299) {
    struct Case {
        unsigned status;
        bool healthy;
    };
    // 200 and 299 are the two ends of the healthy range. The Location header is sent with every
    // status, so it must not sway the result for the 2xx ones either.
    for (auto [status, healthy] : {Case{200, true}, Case{204, true}, Case{299, true}, Case{302, false},
                                   Case{404, false}, Case{503, false}}) {
        auto server = httpsServer([status](const auto&) { return movedAnswer(status); });
        EXPECT_EQ(health(base(*server)), healthy) << status;
        // Has to be an ASSERT, because the next line indexes the list.
        ASSERT_EQ(server->received().size(), 1u) << "redirects are not followed";
        EXPECT_EQ(server->received()[0].method, "HEAD");
    }
}

TEST_F(HTTPClientTest, HealthPathHasOneSlashBeforeHealth) {
    auto server = httpsServer([](const auto&) { return answer(204); });
    // Each call waits for its answer, so the targets are recorded in the order of the suffixes.
    for (const auto* suffix : {"", "/", "/edge/", "/edge"}) EXPECT_TRUE(health(base(*server) + suffix));
    std::vector<std::string> targets;
    for (const auto& request : server->received()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/health", "/health", "/edge/health", "/edge/health"}));
}

TEST_F(HTTPClientTest, HeadAnswerIsNotReadForTheBodyItAnnounces) {
    // Announces 5000 bytes and sends none, while the server keeps the connection open. A client
    // that waited for the body would run into the 2s deadline and throw instead of returning true.
    auto server =
        httpsServer([](const auto&) { return rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"); });
    EXPECT_TRUE(health(base(*server), 2s));
}

TEST_F(HTTPClientTest, WorksOverPlainHttpAndByAddress) {
    auto secure = httpsServer([](const auto&) { return greeting; });
    LocalHttpServer plain([](const auto&) { return greeting; });
    for (const auto& to : {base(*secure), base(*secure, "127.0.0.1"), "http://127.0.0.1:" + std::to_string(plain.port())}) {
        EXPECT_EQ(post(to + "/api/x", GetTurnServerRequest{}).text, "hi") << to;
    }
}

// A signalling server may be given by its WebSocket address: its health and
// its API are asked over HTTP on the same host, port and path.
TEST_F(HTTPClientTest, WebSocketSchemesAreSpokenAsHttpOnTheSameHostPortAndPath) {
    auto secure = httpsServer([](const auto&) { return greeting; });
    LocalHttpServer plain([](const auto&) { return greeting; });
    struct Case {
        std::string scheme;
        const LocalHttpServer& server;
    };
    for (const auto& [scheme, server] : {Case{"http", plain}, Case{"ws", plain}, Case{"https", *secure},
                                         Case{"wss", *secure}}) {
        SCOPED_TRACE(scheme);
        // Two schemes share each server, so its list keeps growing. "http" leaves two requests on
        // plain, and "ws" then starts at before = 2 and looks at entries 2 and 3.
        const auto before = server.received().size();
        const auto to = scheme + "://localhost:" + std::to_string(server.port()) + "/edge";
        EXPECT_TRUE(health(to));
        EXPECT_EQ(post(to + "/api/retrieveDeviceId", GetTurnServerRequest{}).text, "hi");
        const auto received = server.received();
        ASSERT_EQ(received.size(), before + 2);
        EXPECT_EQ(received[before].target, "/edge/health");
        EXPECT_EQ(received[before + 1].target, "/edge/api/retrieveDeviceId");
        EXPECT_NE(received[before + 1].rawHeader.find("Host: localhost:" + std::to_string(server.port()) + "\r\n"),
                  std::string::npos);
    }
    // No other scheme reaches a server.
    for (const std::string scheme : {"ftp", "file", "korvalinth", "wsx"}) {
        // The port belongs to a live server, so false here comes from the scheme and not from a
        // refused connection.
        EXPECT_FALSE(health(scheme + "://localhost:" + std::to_string(plain.port()) + "/")) << scheme;
    }
    // http and ws each made one health and one post request, and the four foreign schemes added
    // nothing.
    EXPECT_EQ(plain.received().size(), 4u);
}

TEST_F(HTTPClientTest, UrlThatIsNotHttpGivesNoHttpResponse) {
    // The same condition shows differently in the two calls: health() answers false, post() throws
    // invalidResponse.
    EXPECT_FALSE(health("ftp://127.0.0.1/"));
    try {
        post("file:///etc/hostname", GetTurnServerRequest{});
        FAIL() << "no error";
    } catch (const HTTPClient::HTTPError& error) {
        EXPECT_EQ(error.kind(), HTTPClient::HTTPError::Kind::invalidResponse);
        EXPECT_STREQ(error.what(), "Invalid HTTP response");
    }
}

TEST_F(HTTPClientTest, PostSendsJsonWithBearerOnlyWhenGiven) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> authorizationLine;
    };
    // A field value never ends in whitespace on the wire: "Bearer " travels as "Bearer".
    const std::vector<Case> cases{{std::nullopt, std::nullopt},
                                  {"t0k", "Authorization: Bearer t0k\r\n"},
                                  {"", "Authorization: Bearer\r\n"}};
    for (const auto& [token, line] : cases) {
        auto server = httpsServer([](const auto&) { return greeting; });
        EXPECT_EQ(post(base(*server) + "/api/get-turn-server", GetTurnServerRequest{}, token).text, "hi");
        // Taken by value, since received() returns a temporary list and a reference into it would
        // dangle.
        const auto request = server->received().at(0);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/get-turn-server");
        EXPECT_EQ(request.body, "{}");
        // The line breaks on both sides pin the whole header line, so a longer value or a name
        // with a prefix does not match.
        EXPECT_NE(request.rawHeader.find("\r\nContent-Type: application/json;charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(request.rawHeader.find("\r\nAccept: application/json\r\n"), std::string::npos);
        if (line) {
            EXPECT_NE(request.rawHeader.find("\r\n" + *line), std::string::npos) << request.rawHeader;
        } else {
            EXPECT_EQ(request.rawHeader.find("Authorization"), std::string::npos) << request.rawHeader;
        }
    }
}

TEST_F(HTTPClientTest, TurnServerRequestLeavesOutAbsentValues) {
    auto server = httpsServer([](const auto&) { return greeting; });
    post(base(*server), turnRequest("r1", 600));
    post(base(*server), turnRequest(std::nullopt, 60));
    EXPECT_EQ(server->received().at(0).body, R"({"roomId":"r1","ttl":600})");
    EXPECT_EQ(server->received().at(1).body, R"({"ttl":60})");
}

TEST_F(HTTPClientTest, StatusOutside2xxIsAStatusErrorWithTheBodyAndAOneLineDescription) {
    struct Case {
        Reply reply;
        std::string body;
        std::string description;
    };
    // The tags add 28 + 14 bytes to 4 MiB - 64, which makes a page 22 bytes short of 4 MiB. All of
    // it must be kept as the error's body, though none of it goes into the description.
    const std::string errorPage = "<!DOCTYPE html>\n<html><body>" + std::string(4 * 1024 * 1024 - 64, 'x') + "</body></html>";
    // Bytes that are not valid UTF-8 leave the body empty and the description at the bare status.
    // A body of several lines is kept whole, but described by its first line and an ellipsis.
    const std::vector<Case> cases{
        {answer(401, "nope"), "nope", "HTTP 401: nope"},
        {movedAnswer(302, "moved"), "moved", "HTTP 302: moved"},
        {answer(500, "bad \xff\xfe bytes"), "", "HTTP 500"},
        {answer(401, R"({"error":"invalid_token"})"), R"({"error":"invalid_token"})", R"(HTTP 401: {"error":"invalid_token"})"},
        {answer(503, "Service Unavailable\r\nRetry later\r\n"), "Service Unavailable\r\nRetry later\r\n",
         "HTTP 503: Service Unavailable\u2026"},
        {answer(502, errorPage), errorPage, "HTTP 502"},
    };
    for (const auto& [reply, body, description] : cases) {
        auto server = httpsServer([reply](const auto&) { return reply; });
        try {
            post(base(*server), GetTurnServerRequest{});
            ADD_FAILURE() << "no error for " << description;
        } catch (const HTTPClient::HTTPError& error) {
            EXPECT_EQ(error.kind(), HTTPClient::HTTPError::Kind::status);
            EXPECT_EQ(error.statusCode(), static_cast<int>(reply.status));
            EXPECT_EQ(error.body(), body);
            EXPECT_EQ(error.what(), description);
        }
        // One request per case: the 302 is not followed, and the 5xx answers are not retried.
        EXPECT_EQ(server->received().size(), 1u);
    }
}

TEST_F(HTTPClientTest, AnswerThatDoesNotDecodeIsADecodeError) {
    // In turn a missing field, text that is not JSON, and a field of the wrong type.
    for (const auto* body : {R"({"other":1})", "not json", R"({"text":5})"}) {
        auto server = httpsServer([body](const auto&) { return answer(200, body); });
        try {
            post(base(*server), GetTurnServerRequest{});
            ADD_FAILURE() << "no error for " << body;
        } catch (const HTTPClient::HTTPError& error) {
            EXPECT_EQ(error.kind(), HTTPClient::HTTPError::Kind::decode);
            EXPECT_EQ(std::string(error.what()).rfind("Decode error: ", 0), 0u) << error.what();
        }
    }
}

TEST_F(HTTPClientTest, AnswerBodyIsLimited) {
    const auto limit = http::UrlSession::maxBodyBytes;
    // The JSON around the text takes 9 bytes before it and 2 after, so limit - 11 letters make a
    // body of exactly the limit.
    const std::string atLimit = R"({"text":")" + std::string(limit - 11, 'a') + R"("})";
    ASSERT_EQ(atLimit.size(), limit);
    auto fits = httpsServer([&](const auto&) { return answer(200, atLimit); });
    EXPECT_EQ(post(base(*fits), GetTurnServerRequest{}).text.size(), limit - 11);

    for (bool chunked : {false, true}) {
        auto server = httpsServer([&](const auto&) {
            // The extra space makes limit + 1 bytes and is still valid JSON, so only the size can
            // be refused. Unchunked, Content-Length gives the size away beforehand; chunked, the
            // client has to count as the data arrives.
            auto reply = answer(200, atLimit + " ");
            reply.chunked = chunked;
            return reply;
        });
        try {
            post(base(*server), GetTurnServerRequest{});
            ADD_FAILURE() << "no error, chunked " << chunked;
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::beast::http::error::body_limit);
        }
    }
}

TEST_F(HTTPClientTest, RequestHasOneDeadlineForTheWholeExchange) {
    // This is 80 bytes, so at 50ms each the answer takes about 4s. A time-out restarted by every
    // read would not fire, while a single 600ms deadline ends the exchange after about a dozen
    // bytes.
    auto trickling = rawAnswer("HTTP/1.1 204 No Content\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n");
    trickling.gapPerByte = 50ms;
    const std::vector<Reply> slowReplies{delayed(answer(204), 30s), trickling};
    for (const auto& reply : slowReplies) {
        auto server = httpsServer([reply](const auto&) { return reply; });
        try {
            health(base(*server), 600ms);
            ADD_FAILURE() << "no time-out";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), boost::beast::error::timeout);
        }
    }
}

TEST_F(HTTPClientTest, CallerCancellationEndsTheRequest) {
    auto server = httpsServer([](const auto&) { return delayed(answer(204), 30s); });
    EXPECT_THROW(testing::runOnMain(
                     runtime_,
                     [&]() -> awaitable<bool> {
                         // Both the request's own deadline and the server's delay are 30s, so the
                         // TimeoutError can only come from the outer 300ms, and the request must
                         // stop when it is cancelled.
                         co_return co_await runtime::withTimeout(300ms, [&] { return client_.health(url(base(*server)), 30s); });
                     },
                     5s),
                 runtime::TimeoutError);
}

TEST_F(HTTPClientTest, ServerMustProveItsNameWithATrustedChain) {
    for (const auto* name : {"other-host", "self-signed"}) {
        auto server = httpsServer([](const auto&) { return answer(204); }, name);
        try {
            health(base(*server));
            ADD_FAILURE() << "accepted " << name;
        } catch (const boost::system::system_error& error) {
            // Error categories are single objects, so comparing addresses tells a TLS failure from
            // a socket error or a time-out.
            EXPECT_EQ(&error.code().category(), &boost::asio::error::get_ssl_category()) << name;
            EXPECT_NE(std::string(error.what()).find("certificate verify failed"), std::string::npos) << error.what();
        }
        // The client breaks off during the handshake, before the server gets to read a request.
        EXPECT_TRUE(server->received().empty()) << "nothing is sent to " << name;
    }
}

TEST_F(HTTPClientTest, OtherCallsRunWhileARequestWaits) {
    auto slow = httpsServer([](const auto&) { return delayed(answer(204), 1500ms); });
    auto fast = httpsServer([](const auto&) { return answer(204); });
    std::vector<std::string> finished;
    testing::runOnMain(runtime_, [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto probe = [&](const LocalHttpServer& server, std::string name) {
            // Deferred, so the coroutine starts when the group launches it. By then the call to
            // probe has returned, which is why name is copied.
            return asio::co_spawn(ex, [&, name]() -> awaitable<void> {
                co_await client_.health(url(base(server)), 5s);
                finished.push_back(name);
            }, asio::deferred);
        };
        // An exception from a probe lands in the group's result, which is not read; it shows as a
        // name missing from finished.
        co_await asio::experimental::make_parallel_group(probe(*slow, "slow"), probe(*fast, "fast"))
            .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    });
    // The slow call is started first, so a client that handled one request at a time would finish
    // them in the opposite order.
    EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
}

}  // namespace
}  // namespace korvalinth
