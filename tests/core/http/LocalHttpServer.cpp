/*
 * Serves scripted HTTP answers over loopback. The constructor binds the port, queues the accept
 * loop on io_ and starts the thread that runs it; each accepted socket gets its own coroutine,
 * which does the TLS handshake if there is a context and then handles one request in serve(). The
 * handler runs on that thread too, so whatever it shares with the test needs care; received_ is
 * shared under mutex_.
 */
#include "LocalHttpServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sstream>

namespace korvalinth::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// prepare_payload() derives the length from the body, so the body is set first, even for HEAD,
// whose header then announces a body that is not sent.
std::string render(const LocalHttpServer::Reply& reply, bool head) {
    if (reply.raw) return *reply.raw;
    beast::http::response<beast::http::string_body> response(static_cast<beast::http::status>(reply.status), 11);
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = reply.body;
    if (reply.chunked) {
        response.chunked(true);
    } else {
        response.prepare_payload();
    }
    std::ostringstream out;
    if (head) {
        out << response.base();
    } else {
        out << response;
    }
    return out.str();
}

}  // namespace

struct LocalHttpServer::Impl {
    template <class Stream>
    static awaitable<void> serve(LocalHttpServer& server, Stream& stream) {
        std::string head;
        // May read past the blank line. With a 200-byte header and body "{}" arriving together,
        // headerEnd is 200 and head holds 202 bytes; all 202 go to the parser below, which would
        // otherwise wait for the two already taken.
        const auto headerEnd =
            co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", use_awaitable);
        Received received;
        received.rawHeader = head.substr(0, headerEnd);
        beast::flat_buffer buffer;
        buffer.commit(asio::buffer_copy(buffer.prepare(head.size()), asio::buffer(head)));
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        co_await beast::http::async_read(stream, buffer, parser, use_awaitable);
        const auto& request = parser.get();
        received.method = std::string(request.method_string());
        received.target = std::string(request.target());
        received.body = request.body();
        {
            // Recorded before the answer goes out, so a client that has its answer finds the
            // request in received(). The lock ends before the handler and the waits.
            std::lock_guard lock(server.mutex_);
            server.received_.push_back(received);
        }
        const auto reply = server.handler_(received);
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        if (reply.delay.count() > 0) {
            timer.expires_after(reply.delay);
            co_await timer.async_wait(use_awaitable);
        }
        const auto bytes = render(reply, request.method() == beast::http::verb::head);
        if (reply.gapPerByte.count() == 0) {
            co_await asio::async_write(stream, asio::buffer(bytes), use_awaitable);
        } else {
            for (char byte : bytes) {
                co_await asio::async_write(stream, asio::buffer(&byte, 1), use_awaitable);
                timer.expires_after(reply.gapPerByte);
                co_await timer.async_wait(use_awaitable);
            }
        }
        // Wait for the client to close.
        char sink[512];
        // Left by the exception that a closed connection raises, which connection() catches. Later
        // requests on this connection are read and dropped.
        for (;;) co_await stream.async_read_some(asio::buffer(sink), use_awaitable);
    }

    static awaitable<void> connection(LocalHttpServer& server, tcp::socket socket) {
        try {
            if (!server.tls_) {
                co_await serve(server, socket);
            } else {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *server.tls_);
                co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
                co_await serve(server, stream);
            }
        } catch (const std::exception&) {
            // The client went away or refused the handshake.
        }
    }

    static awaitable<void> accept(LocalHttpServer& server, tcp::acceptor acceptor) {
        for (;;) {
            auto socket = co_await acceptor.async_accept(use_awaitable);
            asio::co_spawn(acceptor.get_executor(), connection(server, std::move(socket)), asio::detached);
        }
    }
};

LocalHttpServer::LocalHttpServer(Handler handler, std::optional<Tls> tls, unsigned short port)
    : handler_(std::move(handler)) {
    if (tls) {
        tls_.emplace(asio::ssl::context::tls_server);
        tls_->use_certificate_chain_file(tls->certificateFile);
        tls_->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
    }
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Gives the real port when 0 was asked for, and must be read before the acceptor is moved
    // away.
    port_ = acceptor.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when there is no work.
    asio::co_spawn(io_, Impl::accept(*this, std::move(acceptor)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

// Stopping drops pending delays, so a 30s reply does not hold up the test. The join must come
// before the members the thread uses are destroyed.
LocalHttpServer::~LocalHttpServer() {
    io_.stop();
    thread_.join();
}

std::vector<LocalHttpServer::Received> LocalHttpServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

}  // namespace korvalinth::testing
