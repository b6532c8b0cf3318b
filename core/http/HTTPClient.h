#pragma once

#include "core/http/UrlSession.h"
#include "core/json/JsonRecord.h"
#include "platform/runtime/Serial.h"

#include <boost/json/serialize.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvalinth {

// The JSON HTTP client the services share for plain calls to the signalling
// server. A serialized object: while one request waits for the network, other
// calls run. It logs, retries and keeps nothing; every failure goes to the
// caller (transport failures as UrlSession throws them).
class HTTPClient {
public:
    class HTTPError : public std::runtime_error {
    public:
        enum class Kind { status, decode, invalidResponse };

        // Bodies up to this size are short enough for their first line to
        // stand in the description.
        static constexpr std::size_t shortBodyBytes = 200;

        static HTTPError status(int code, std::string body);
        static HTTPError decode(const json::DecodeError& error);
        static HTTPError invalidResponse();

        Kind kind() const noexcept { return kind_; }
        // For `status`: the code and the whole body as text.
        int statusCode() const noexcept { return statusCode_; }
        const std::string& body() const noexcept { return body_; }

    private:
        HTTPError(Kind kind, const std::string& description, int code = 0, std::string body = {});

        Kind kind_;
        int statusCode_;
        std::string body_;
    };

    static constexpr auto postTimeout = std::chrono::seconds(60);

    explicit HTTPClient(const asio::any_io_executor& pool, http::UrlSession& session = http::UrlSession::shared());

    // HEAD "<base>/health": true for a status from 200 to 299, false for any
    // other status or an answer that is not HTTP.
    awaitable<bool> health(boost::urls::url base, std::chrono::steady_clock::duration timeout);

    // POSTs `body` (a record with toJson) as JSON and decodes the 2xx answer as
    // `Answer` (a record with fromJson). "Authorization: Bearer <token>" only
    // when a token is given, even an empty one.
    template <class Answer, class Body>
    awaitable<Answer> postJSON(boost::urls::url url, Body body, std::optional<std::string> bearerToken) {
        return serial_.run([this, url = std::move(url), body = std::move(body),
                            bearerToken = std::move(bearerToken)]() -> awaitable<Answer> {
            auto answer = co_await post(url, boost::json::serialize(body.toJson()), bearerToken);
            try {
                co_return Answer::fromJson(json::parse(answer));
            } catch (const json::DecodeError& error) {
                throw HTTPError::decode(error);
            }
        });
    }

private:
    // The body of a 2xx answer to a JSON POST.
    awaitable<std::string> post(boost::urls::url url, std::string json, std::optional<std::string> bearerToken);

    runtime::SerialExecutor serial_;
    http::UrlSession& session_;
};

}  // namespace korvalinth
