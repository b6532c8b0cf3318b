#pragma once

// The two Engine.IO transports, each over plain TCP or over TLS with the peer's
// certificate chain and host name verified. Every transport lives on the
// client's strand; `close` aborts whatever it has in flight.

#include "platform/runtime/Asio.h"

#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalinth::socketio::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Where the engine lives: scheme, host, port and request path.
struct Target {
    bool tls = false;
    std::string host;        // for name resolution and certificate checks
    std::string hostHeader;  // the "Host" header
    std::string port;
    std::string path;        // e.g. "/socket.io/"

    std::string query(std::string_view transport, const std::optional<std::string>& sid) const;
};

// A transport failure, worded without any HTTP reason phrase.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool isWebSocket() const = 0;
    // The next packets from the server: one long-polling answer, or one WebSocket message.
    virtual awaitable<std::vector<std::string>> receive() = 0;
    virtual awaitable<void> send(std::vector<std::string> packets) = 0;
    // Polling only: the session id that later requests carry.
    virtual void setSid(std::string sid) = 0;
    // Ends the transport politely (the WebSocket closing handshake); bounded by `close`.
    virtual awaitable<void> shutdown() = 0;
    virtual void close() = 0;
};

struct Timeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds poll{60000};
};

std::shared_ptr<Transport> makePolling(Strand strand, Target target, asio::ssl::context& tls, Timeouts timeouts);

struct OpenedWebSocket {
    std::shared_ptr<Transport> transport;
    boost::json::object responseHeaders;
};

awaitable<OpenedWebSocket> openWebSocket(Strand strand, Target target, asio::ssl::context& tls,
                                         std::optional<std::string> sid, bool compression,
                                         Timeouts timeouts);

}  // namespace korvalinth::socketio::detail
