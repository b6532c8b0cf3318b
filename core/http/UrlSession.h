#pragma once

#include "platform/runtime/Asio.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalinth::http {

inline constexpr std::size_t defaultMaxBodyBytes = 4 * 1024 * 1024;

struct HttpRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    boost::urls::url url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The whole exchange, from name resolution to the last byte of the answer.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
    // The largest answer body taken.
    std::size_t maxBodyBytes = defaultMaxBodyBytes;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};

    // The body as text; empty when it is not valid UTF-8.
    std::string bodyText() const;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// `base` with `component` appended to its path, with exactly one "/" between
// them ("api/get-turn-server" appends two segments).
boost::urls::url appendingPathComponent(boost::urls::url_view base, std::string_view component);

// The process's HTTP/1.1 transport, shared by every service that talks HTTP.
// One connection per request; no cache, no cookies, no redirects followed (a
// 3xx is an answer like any other). HTTPS verifies the server's chain against
// the system trust store (OpenSSL's default paths) and its host name, with SNI.
// Transport failures are thrown as boost::system::system_error: beast's
// `timeout` when the request's time runs out, `body_limit` for an answer body
// above the request's `maxBodyBytes`, operation_aborted when the caller cancels.
class UrlSession {
public:
    static constexpr std::size_t maxBodyBytes = defaultMaxBodyBytes;

    UrlSession();
    UrlSession(const UrlSession&) = delete;
    UrlSession& operator=(const UrlSession&) = delete;

    static UrlSession& shared();

    // Runs on the caller's executor. A ws URL is asked over http, a wss URL
    // over https. Nothing (no HTTP response at all) for any other scheme.
    awaitable<std::optional<HttpResponse>> send(HttpRequest request);

private:
    asio::ssl::context tls_;
};

}  // namespace korvalinth::http
