/*
 * Carries engine packets over HTTP long-polling or a WebSocket, with one set of templates serving
 * both plain TCP and TLS streams. The factories at the end pick the stream type from the target's
 * tls flag; polling connects lazily on its first request, while a WebSocket is handed out only
 * after its handshake has succeeded. Library errors inside the transports become TransportError,
 * so callers see one failure type from receive and send. Streams are bound to the strand passed
 * in, and close makes operations in flight fail.
 */
#include "platform/socketio/Transport.h"

#include "platform/socketio/Packets.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvalinth::socketio::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Applied both to the body of one polling response and to one incoming WebSocket message; anything
// larger ends the read with an error.
constexpr std::size_t maxMessageBytes = 16 * 1024 * 1024;

std::string describe(const boost::system::system_error& error) {
    return error.code().message();
}

// Declared without a general body: only the two specializations below exist, which lets the
// templates build either stream with the same call although a plain one has no use for the TLS
// context.
template <class S>
S makeStream(const Strand& strand, asio::ssl::context& tls);

template <>
Plain makeStream<Plain>(const Strand& strand, asio::ssl::context&) {
    return Plain(strand);
}

template <>
Tls makeStream<Tls>(const Strand& strand, asio::ssl::context& tls) {
    return Tls(strand, tls);
}

awaitable<void> connectTcp(beast::tcp_stream& stream, const Target& target, std::chrono::milliseconds limit) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto endpoints = co_await resolver.async_resolve(target.host, target.port, use_awaitable);
    // The limit counts from here, after name resolution, and stays armed once the connection is
    // made. A TLS handshake that follows therefore shares it: with 10 s and a 3 s connect, 7 s
    // remain for the handshake.
    stream.expires_after(limit);
    co_await stream.async_connect(endpoints, use_awaitable);
}

awaitable<void> connectStream(Plain& stream, const Target& target, std::chrono::milliseconds limit) {
    co_await connectTcp(stream, target, limit);
}

// The chain is checked against the system trust store; the peer's name (or
// address) must match the certificate.
awaitable<void> connectStream(Tls& stream, const Target& target, std::chrono::milliseconds limit) {
    SSL* ssl = stream.native_handle();
    boost::system::error_code notAddress;
    // Used only as a test: an error means the host is a name and not a literal IP address, and the
    // two are matched against different certificate fields.
    asio::ip::make_address(target.host, notAddress);
    // This pointer belongs to the SSL object and must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (notAddress) {
        // Server name indication carries DNS names only, so it is sent in this branch alone. A
        // server with several certificates needs it to choose the right one.
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    }
    // The host or address set above must be in place before the handshake, and this mode is what
    // makes a failed check abort it.
    stream.set_verify_mode(asio::ssl::verify_peer);
    co_await connectTcp(beast::get_lowest_layer(stream), target, limit);
    co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
}

// One keep-alive HTTP connection, opened on first use and again after the
// server closed it.
template <class S>
class HttpLink {
public:
    // Keeps references to the target and the TLS context, so both must outlive the link.
    HttpLink(Strand strand, const Target& target, asio::ssl::context& tls, Timeouts timeouts)
        : strand_(std::move(strand)), target_(target), tls_(tls), timeouts_(timeouts) {}

    awaitable<std::string> request(http::verb verb, std::string target, std::string body,
                                   std::chrono::milliseconds limit) {
        http::request<http::string_body> req(verb, target, 11);
        req.set(http::field::host, target_.hostHeader);
        req.set(http::field::connection, "keep-alive");
        if (verb == http::verb::post) req.set(http::field::content_type, "text/plain;charset=UTF-8");
        req.body() = std::move(body);
        // Derives Content-Length from the body, so it has to come after the body is set.
        req.prepare_payload();

        // Read before the exchange, because the exchange itself fills stream_ when there is none.
        bool reused = stream_.has_value();
        http::response<http::string_body> res;
        // A coroutine cannot co_await inside a catch block, so the handler only records the
        // decision and the second attempt runs after it.
        bool retry = false;
        try {
            res = co_await exchange(req, limit);
        } catch (const boost::system::system_error&) {
            // A failure on a fresh connection is final, and so is one caused by close; without the
            // second test, closing would lead to another attempt. A time-out on a reused
            // connection also counts as a failure that is tried again.
            if (!reused || closed_) throw;
            retry = true;
        }
        if (retry) {
            // The server may have dropped an idle keep-alive connection: try once on a fresh one.
            stream_.reset();
            res = co_await exchange(req, limit);
        }
        // Comes before the status check, so a connection the server will not keep is dropped for
        // error answers too.
        if (!res.keep_alive()) stream_.reset();
        if (res.result_int() != 200)
            throw TransportError("polling request failed with HTTP status " + std::to_string(res.result_int()));
        co_return std::move(res.body());
    }

    void close() {
        // The flag outlives the socket: it stops request from retrying the operation aborted here
        // and stops later exchanges from opening a new connection.
        closed_ = true;
        if (stream_) beast::get_lowest_layer(*stream_).close();
    }

private:
    awaitable<http::response<http::string_body>> exchange(http::request<http::string_body>& req,
                                                          std::chrono::milliseconds limit) {
        if (closed_) throw TransportError("transport closed");
        if (!stream_) {
            stream_.emplace(makeStream<S>(strand_, tls_));
            // Bytes left over from the previous connection would otherwise be parsed as the start
            // of the first response on this one.
            buffer_.clear();
            co_await connectStream(*stream_, target_, timeouts_.connect);
        }
        // One deadline spans the write and the read together, and it replaces the one left from
        // connecting.
        beast::get_lowest_layer(*stream_).expires_after(limit);
        co_await http::async_write(*stream_, req, use_awaitable);
        http::response_parser<http::string_body> parser;
        parser.body_limit(maxMessageBytes);
        co_await http::async_read(*stream_, buffer_, parser, use_awaitable);
        co_return parser.release();
    }

    Strand strand_;
    const Target& target_;
    asio::ssl::context& tls_;
    Timeouts timeouts_;
    std::optional<S> stream_;
    // Kept across requests, since a read may take in more bytes than the current response needs.
    beast::flat_buffer buffer_;
    bool closed_ = false;
};

// Long-polling: one connection for the GET loop, another for POSTs, so a send
// never waits behind a pending poll.
template <class S>
class PollingTransport final : public Transport {
public:
    PollingTransport(Strand strand, Target target, asio::ssl::context& tls, Timeouts timeouts)
        : target_(std::move(target)),
          timeouts_(timeouts),
          receiver_(strand, target_, tls, timeouts),
          sender_(strand, target_, tls, timeouts) {}

    bool isWebSocket() const override { return false; }
    void setSid(std::string sid) override { sid_ = std::move(sid); }

    awaitable<std::vector<std::string>> receive() override {
        try {
            // A poll waits until the server has something to send, so it gets the longer poll
            // limit, while a POST is held to the connect limit. An HTTP status failure is already
            // a TransportError and passes the catch below unchanged.
            auto body = co_await receiver_.request(http::verb::get, nextTarget(), {}, timeouts_.poll);
            co_return splitPayload(body);
        } catch (const boost::system::system_error& error) {
            throw TransportError("polling receive failed: " + describe(error));
        }
    }

    awaitable<void> send(std::vector<std::string> packets) override {
        try {
            co_await sender_.request(http::verb::post, nextTarget(), joinPayload(packets), timeouts_.connect);
        } catch (const boost::system::system_error& error) {
            throw TransportError("polling send failed: " + describe(error));
        }
    }

    // Polling has no closing handshake, so there is nothing to wait for.
    awaitable<void> shutdown() override { co_return; }

    void close() override {
        receiver_.close();
        sender_.close();
    }

private:
    // The counter is shared by GETs and POSTs and makes each address different, so that no cache
    // answers in the server's place. Once the session id is abc, the third request asks for
    // /socket.io/?EIO=4&transport=polling&sid=abc&t=3.
    std::string nextTarget() { return target_.query("polling", sid_) + "&t=" + std::to_string(++requests_); }

    // Must stay declared before the two links: members are built in declaration order, and the
    // links hold references to this one.
    Target target_;
    Timeouts timeouts_;
    std::optional<std::string> sid_;
    std::uint64_t requests_ = 0;
    HttpLink<S> receiver_;
    HttpLink<S> sender_;
};

template <class S>
class WebSocketTransport final : public Transport {
public:
    WebSocketTransport(const Strand& strand, asio::ssl::context& tls) : ws_(makeStream<S>(strand, tls)) {}

    // Message limit and compression are set before the handshake, because the compression offer
    // travels in the upgrade request. Returns the response headers; on failure it throws and the
    // transport is not usable.
    awaitable<boost::json::object> open(const Target& target, const std::optional<std::string>& sid,
                                        bool compression, Timeouts timeouts) {
        if (compression) {
            websocket::permessage_deflate deflate;
            deflate.client_enable = true;
            ws_.set_option(deflate);
        }
        ws_.read_message_max(maxMessageBytes);
        // Lives outside the try block because the handler below reads the HTTP status from it when
        // the server declines the upgrade.
        websocket::response_type response;
        try {
            co_await connectStream(ws_.next_layer(), target, timeouts.connect);
            // The WebSocket layer runs its own timers, and the TCP stream's deadline left from
            // connecting would otherwise cut the open link.
            beast::get_lowest_layer(ws_).expires_never();
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = timeouts.connect;
            // With no idle limit and no WebSocket pings, a silent link is not ended at this level;
            // noticing a dead one is left to the engine's heartbeat.
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            ws_.set_option(limits);
            co_await ws_.async_handshake(response, target.hostHeader, target.query("websocket", sid), use_awaitable);
        } catch (const boost::system::system_error& error) {
            if (error.code() == websocket::error::upgrade_declined)
                throw TransportError("websocket handshake failed with HTTP status " +
                                     std::to_string(response.result_int()));
            throw TransportError("websocket error: " + describe(error));
        }
        boost::json::object headers;
        // A header that occurs twice under the same spelling keeps its last value.
        for (const auto& field : response) headers[std::string(field.name_string())] = std::string(field.value());
        co_return headers;
    }

    bool isWebSocket() const override { return true; }
    // The session id already went out in the handshake address, so there is no later request to
    // carry it.
    void setSid(std::string) override {}

    awaitable<std::vector<std::string>> receive() override {
        beast::flat_buffer buffer;
        try {
            co_await ws_.async_read(buffer, use_awaitable);
        } catch (const boost::system::system_error& error) {
            if (error.code() == websocket::error::closed) throw TransportError("transport close");
            throw TransportError("websocket error: " + describe(error));
        }
        // A binary message yields an empty list and not an error, so the caller can simply read
        // again.
        if (!ws_.got_text()) co_return std::vector<std::string>{};
        co_return std::vector<std::string>{beast::buffers_to_string(buffer.data())};
    }

    awaitable<void> send(std::vector<std::string> packets) override {
        try {
            // Each packet becomes its own message, with no record separator, and each write
            // finishes before the next starts, as a stream allows one write at a time. The list is
            // taken by value, so the coroutine keeps the bytes alive during the writes.
            for (const auto& packet : packets) {
                ws_.text(true);
                co_await ws_.async_write(asio::buffer(packet), use_awaitable);
            }
        } catch (const boost::system::system_error& error) {
            throw TransportError("websocket error: " + describe(error));
        }
    }

    awaitable<void> shutdown() override {
        try {
            // Errors are dropped because the link is ending anyway; the peer may already be gone.
            co_await ws_.async_close(websocket::close_code::normal, use_awaitable);
        } catch (const boost::system::system_error&) {
        }
    }

    // Drops the TCP connection without a closing handshake, which also releases a shutdown still
    // waiting for the peer.
    void close() override { beast::get_lowest_layer(ws_).close(); }

private:
    websocket::stream<S> ws_;
};

template <class S>
awaitable<OpenedWebSocket> openWebSocketOn(Strand strand, Target target, asio::ssl::context& tls,
                                           std::optional<std::string> sid, bool compression, Timeouts timeouts) {
    // The target is a by-value parameter held in this coroutine's frame, so the reference passed
    // to open stays valid until the handshake is over.
    auto transport = std::make_shared<WebSocketTransport<S>>(strand, tls);
    auto headers = co_await transport->open(target, sid, compression, timeouts);
    co_return OpenedWebSocket{std::move(transport), std::move(headers)};
}

}  // namespace

std::string Target::query(std::string_view transport, const std::optional<std::string>& sid) const {
    // Leaves out sid for a new session and adds it to join an existing one, as when a WebSocket
    // takes over from polling.
    std::string out = path + "?EIO=4&transport=" + std::string(transport);
    if (sid) out += "&sid=" + *sid;
    return out;
}

std::shared_ptr<Transport> makePolling(Strand strand, Target target, asio::ssl::context& tls, Timeouts timeouts) {
    if (target.tls) return std::make_shared<PollingTransport<Tls>>(std::move(strand), std::move(target), tls, timeouts);
    return std::make_shared<PollingTransport<Plain>>(std::move(strand), std::move(target), tls, timeouts);
}

awaitable<OpenedWebSocket> openWebSocket(Strand strand, Target target, asio::ssl::context& tls,
                                         std::optional<std::string> sid, bool compression, Timeouts timeouts) {
    // Not a coroutine itself: the arguments move into the frame of the one it returns, so they
    // survive this call. The TLS context is passed by reference and must outlive the transport.
    if (target.tls) return openWebSocketOn<Tls>(std::move(strand), std::move(target), tls, std::move(sid), compression, timeouts);
    return openWebSocketOn<Plain>(std::move(strand), std::move(target), tls, std::move(sid), compression, timeouts);
}

}  // namespace korvalinth::socketio::detail
