/*
 * Sends one HTTP/1.1 request per connection as a coroutine and hands back the whole answer in
 * memory. send() checks the URL, builds the message, resolves the host, connects, adds TLS for
 * https and wss, then writes and reads through one template that serves both kinds of stream. A
 * single deadline, taken before name resolution, covers all the waiting. Transport failures leave
 * as boost::system::system_error, while an unsupported scheme gives an empty optional. Requests
 * share only the TLS context, which the constructor sets up.
 */
#include "core/http/UrlSession.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>

namespace korvalinth::http {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Walks the text one sequence at a time: the lead byte gives the length and the smallest code
// point that length may carry. The bytes E2 82 AC build 0x2, then 0x82, then 0x20AC, which is at
// least 0x800 and passes.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t point = 0;
        char32_t lowest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        // i is below size() here, so the subtraction cannot wrap. A sequence cut off at the end is
        // refused before its missing bytes are read.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range and
        // UTF-16 surrogates.
        if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

[[noreturn]] void fail(boost::system::error_code error) { throw boost::system::system_error(error); }

// Name resolution bounded by `deadline`. The system resolver cannot be
// interrupted, so on a time-out or a cancellation its late answer is dropped.
awaitable<tcp::resolver::results_type> resolve(const std::string& host, unsigned short portNumber,
                                                Clock::time_point deadline) {
    const auto port = std::to_string(portNumber);
    boost::system::error_code notAnAddress;
    const auto address = asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
        co_return tcp::resolver::results_type::create(tcp::endpoint(address, portNumber), host, port);
    }

    auto executor = co_await asio::this_coro::executor;
    struct Pending {
        Pending(const asio::any_io_executor& ex, Clock::time_point deadline) : wake(ex, deadline) {}
        std::optional<boost::system::error_code> error;
        tcp::resolver::results_type results;
        asio::steady_timer wake;
    };
    // Owned by the coroutine and the handler together, since a late answer may arrive after the
    // coroutine has gone.
    auto pending = std::make_shared<Pending>(executor, deadline);
    auto resolver = std::make_shared<tcp::resolver>(executor);
    resolver->async_resolve(host, port, [pending, resolver](boost::system::error_code error, auto results) {
        pending->error = error;
        pending->results = std::move(results);
        pending->wake.cancel();
    });
    boost::system::error_code waitError;
    co_await pending->wake.async_wait(asio::redirect_error(use_awaitable, waitError));
    // The handler cancels the timer to wake the coroutine, so even a good answer leaves
    // operation_aborted in waitError. That is why pending->error is looked at first; without an
    // answer, a clear waitError means the deadline passed.
    if (pending->error) {
        if (*pending->error) fail(*pending->error);
        co_return std::move(pending->results);
    }
    fail(waitError ? waitError : beast::error::timeout);
}

template <class Stream>
awaitable<HttpResponse> roundTrip(Stream& stream, const beast::http::request<beast::http::string_body>& request,
                                  std::size_t bodyLimit) {
    co_await beast::http::async_write(stream, request, use_awaitable);
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    // Set before reading, so a larger body ends the read with an error instead of growing in
    // memory.
    parser.body_limit(bodyLimit);
    // A HEAD answer announces a body length but carries no body.
    parser.skip(request.method() == beast::http::verb::head);
    co_await beast::http::async_read(stream, buffer, parser, use_awaitable);
    auto response = parser.release();
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : response) headers.emplace_back(field.name_string(), field.value());
    co_return HttpResponse{response.result_int(), std::move(response.body()), std::move(headers)};
}

// Must run before the handshake: SNI goes out in the client's first message, and the expected name
// or address is checked while the certificate is verified.
void verifyServer(SSL* ssl, const std::string& host) {
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) {
        // SNI carries names only, never addresses.
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
            fail(asio::error::invalid_argument);
        }
        // A wildcard must fill a whole label: *.example.org can match, w*.example.org cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
        fail(asio::error::invalid_argument);
    }
}

}  // namespace

std::string HttpResponse::bodyText() const { return isValidUtf8(body) ? body : std::string(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
}

// component must already be percent-encoded, as set_encoded_path throws on a bad escape. Base path
// /v1 and component a/b give /v1/a/b, and a query on the base stays.
boost::urls::url appendingPathComponent(boost::urls::url_view base, std::string_view component) {
    boost::urls::url url(base);
    std::string path(url.encoded_path());
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    url.set_encoded_path(path);
    return url;
}

UrlSession::UrlSession() : tls_(asio::ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
}

UrlSession& UrlSession::shared() {
    static UrlSession session;
    return session;
}

awaitable<std::optional<HttpResponse>> UrlSession::send(HttpRequest request) {
    // A WebSocket address names an HTTP server (its handshake is an HTTP request):
    // ws is spoken as http and wss as https, on the same host, port and path.
    const auto scheme = request.url.scheme_id();
    const bool secure = scheme == boost::urls::scheme::https || scheme == boost::urls::scheme::wss;
    if (!secure && scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::ws) co_return std::nullopt;
    const auto deadline = Clock::now() + request.timeout;

    // host_address() drops the brackets of an IPv6 literal, as the address parsing in resolve()
    // and verifyServer() needs; the Host header below keeps them.
    const std::string host(request.url.host_address());
    if (host.empty()) fail(asio::error::host_not_found);
    // port_number() is 0 for an empty port or one past 65535, so the check below refuses those
    // along with a literal 0.
    const std::uint16_t port = request.url.has_port() ? request.url.port_number() : (secure ? 443 : 80);
    if (port == 0) fail(asio::error::invalid_argument);

    std::string target(request.url.encoded_path());
    if (target.empty()) target = "/";
    if (request.url.has_query()) target += "?" + std::string(request.url.encoded_query());

    beast::http::request<beast::http::string_body> message(request.method, target, 11);
    message.set(beast::http::field::host, request.url.encoded_host_and_port());
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    message.body() = std::move(request.body);
    // Derives the length header from the body, so it has to follow the move above.
    message.prepare_payload();

    const auto endpoints = co_await resolve(host, port, deadline);
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream connection(executor);
    // One deadline for every step that follows: a server that trickles bytes
    // cannot stretch the request.
    connection.expires_at(deadline);
    co_await connection.async_connect(endpoints, use_awaitable);
    if (!secure) co_return co_await roundTrip(connection, message, request.maxBodyBytes);

    // The deadline travels with the moved connection and so bounds the handshake and the exchange
    // too.
    asio::ssl::stream<beast::tcp_stream> stream(std::move(connection), tls_);
    verifyServer(stream.native_handle(), host);
    co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
    co_return co_await roundTrip(stream, message, request.maxBodyBytes);
}

}  // namespace korvalinth::http
