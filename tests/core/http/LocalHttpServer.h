#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the client tests, plain or TLS,
// running on a thread of its own. Each connection gets one answer from the
// handler and then stays open until the client closes it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvalinth::testing {

class LocalHttpServer {
public:
    struct Received {
        std::string method;
        std::string target;
        std::string rawHeader;  // the request line and header lines as sent
        std::string body;
    };

    struct Reply {
        unsigned status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool chunked = false;
        std::optional<std::string> raw;                // sent as it is, instead of a built answer
        std::chrono::milliseconds delay{0};            // before the first byte
        std::chrono::milliseconds gapPerByte{0};       // the answer trickles out byte by byte
    };

    using Handler = std::function<Reply(const Received&)>;

    struct Tls {
        std::string certificateFile;
        std::string keyFile;
    };

    // On 127.0.0.1, at `port` (0: one the system picks).
    explicit LocalHttpServer(Handler handler, std::optional<Tls> tls = std::nullopt, unsigned short port = 0);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    unsigned short port() const noexcept { return port_; }
    std::vector<Received> received() const;

private:
    struct Impl;
    Handler handler_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::io_context io_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

}  // namespace korvalinth::testing
