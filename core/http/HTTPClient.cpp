/*
 * Sends health checks and JSON posts through a UrlSession and turns unusable answers into
 * HTTPError. The calls enter through serial_: health runs its request there directly, while
 * postJSON runs post there and decodes the body it returns. A missing response makes health answer
 * false but makes post throw, and transport exceptions pass through both.
 */
#include "core/http/HTTPClient.h"

#include "platform/runtime/LogText.h"

namespace korvalinth {

HTTPClient::HTTPError::HTTPError(Kind kind, const std::string& description, int code, std::string body)
    : std::runtime_error(description), kind_(kind), statusCode_(code), body_(std::move(body)) {}

HTTPClient::HTTPError HTTPClient::HTTPError::status(int code, std::string body) {
    // A server's error page can be megabytes of HTML: the description carries
    // the first line of a short body only.
    auto description = "HTTP " + std::to_string(code);
    // A body of 200 bytes still adds its first line; one of 201 leaves just "HTTP 500", say. The
    // full body is kept in body() either way.
    if (body.size() <= shortBodyBytes) {
        if (auto line = runtime::firstLineText(body, shortBodyBytes); !line.empty()) description += ": " + line;
    }
    return HTTPError(Kind::status, description, code, std::move(body));
}

HTTPClient::HTTPError HTTPClient::HTTPError::decode(const json::DecodeError& error) {
    return HTTPError(Kind::decode, std::string("Decode error: ") + error.what());
}

HTTPClient::HTTPError HTTPClient::HTTPError::invalidResponse() {
    return HTTPError(Kind::invalidResponse, "Invalid HTTP response");
}

HTTPClient::HTTPClient(const asio::any_io_executor& pool, http::UrlSession& session)
    : serial_(pool), session_(session) {}

awaitable<bool> HTTPClient::health(boost::urls::url base, std::chrono::steady_clock::duration timeout) {
    // This is not itself a coroutine, so its parameters may be gone when the awaitable runs; the
    // closure owns the URL for that reason.
    return serial_.run([this, base = std::move(base), timeout]() -> awaitable<bool> {
        http::HttpRequest request;
        request.method = boost::beast::http::verb::head;
        request.url = http::appendingPathComponent(base, "health");
        request.timeout = timeout;
        const auto response = co_await session_.send(std::move(request));
        co_return response && response->status >= 200 && response->status <= 299;
    });
}

// Runs inside the serial_.run that postJSON starts, so it does not enter serial_ itself.
awaitable<std::string> HTTPClient::post(boost::urls::url url, std::string json,
                                        std::optional<std::string> bearerToken) {
    http::HttpRequest request;
    request.method = boost::beast::http::verb::post;
    request.url = std::move(url);
    request.timeout = postTimeout;
    request.headers = {{"Content-Type", "application/json;charset=utf-8"}, {"Accept", "application/json"}};
    if (bearerToken) request.headers.emplace_back("Authorization", "Bearer " + *bearerToken);
    request.body = std::move(json);

    auto response = co_await session_.send(std::move(request));
    if (!response) throw HTTPError::invalidResponse();
    if (response->status < 200 || response->status > 299) {
        throw HTTPError::status(static_cast<int>(response->status), response->bodyText());
    }
    // A member is not moved implicitly on return; without std::move the whole body would be
    // copied.
    co_return std::move(response->body);
}

}  // namespace korvalinth
