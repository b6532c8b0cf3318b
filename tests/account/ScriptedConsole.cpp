/*
 * Runs a small HTTP server on one background thread, with a coroutine for the accept loop and one
 * for each connection. A request is read, recorded and matched to a handler under the mutex, and
 * the handler's reply is written before the connection closes. The test thread shares just the
 * handler map and the request list with it, through the same mutex.
 */
#include "ScriptedConsole.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvalinth::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct ScriptedConsole::Impl {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The socket listens from here on, so baseUrl() works
    // as soon as the constructor returns.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::vector<Request> requests;

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> incoming;
        co_await http::async_read(socket, buffer, incoming, asio::use_awaitable);
        // The target includes the query, so a handler for /login does not match /login?a=1.
        Request request{std::string(incoming.method_string()), std::string(incoming.target()), incoming.body(), {}};
        for (const auto& field : incoming) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers[name] = std::string(field.value());
        }
        // The handler is copied out and called after the lock is released, so it may itself call
        // on(), requests() or count(). The current request is already counted by then.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            if (auto found = handlers.find(request.path); found != handlers.end()) handler = found->second;
        }
        Reply reply = handler ? handler(request) : Reply{404, "not found"};
        if (reply.delay.count() > 0) {
            // A timer, unlike a sleep, leaves the single thread free to serve other connections
            // meanwhile.
            asio::steady_timer timer(socket.get_executor(), reply.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(false);
        response.body() = reply.body;
        // Sets the content length from the body, so it must come after the body is filled.
        response.prepare_payload();
        co_await http::async_write(socket, response, asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            // detached drops exceptions, so a failed read or write ends that one connection.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

ScriptedConsole::ScriptedConsole() : impl_(std::make_unique<Impl>()) {
    // The loop is queued before the thread starts, because run() returns at once when it has no
    // work.
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

ScriptedConsole::~ScriptedConsole() {
    impl_->io.stop();
    // The thread uses the members of Impl, so it must end before they are destroyed.
    impl_->thread.join();
}

std::string ScriptedConsole::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void ScriptedConsole::on(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[path] = std::move(handler);
}

std::vector<ScriptedConsole::Request> ScriptedConsole::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int ScriptedConsole::count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    int n = 0;
    for (const auto& r : impl_->requests) n += r.path == path ? 1 : 0;
    return n;
}

}  // namespace korvalinth::testing
