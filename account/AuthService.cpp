/*
 * Keeps the signed-in session usable: it loads the stored token bundle, hands out access tokens,
 * renews them at the console, fetches the profile and ends the session. Public operations queue a
 * body on serial_. Another body can run while one is suspended, so state read before a wait is
 * compared again after it, with signOutEpoch_ as the mark of a clearing. Callers that need a token
 * meet in validBundleBody, which shares one running refresh among them. A renewed bundle goes to
 * cachedBundle_ first, then to the token store, then to AuthState.
 */
#include "account/AuthService.h"

#include "account/AuthServiceSupport.h"
#include "account/Jwt.h"
#include "core/json/JsonRecord.h"
#include "platform/runtime/TaskFailures.h"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>

namespace korvalinth {
namespace {

using auth_detail::boundedLifetime;
using auth_detail::category;
using auth_detail::parseWebURL;

// A token with this much time left or less counts as due: with 61 seconds left it is handed out as
// it is, with 60 it is renewed first.
constexpr auto refreshMargin = std::chrono::seconds(60);

// Blank text gives an empty string, and inner blanks stay: "  a b\t" has first = 2 and last = 4,
// so three characters, "a b", are kept. Line breaks are not trimmed.
std::string trimSpacesAndTabs(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// A console base is a web URL that paths can follow: no fragment.
std::optional<boost::urls::url> parseConsoleBase(std::string_view text) {
    auto url = parseWebURL(text);
    // Request paths are appended as plain text, so after a "#" they would become part of the
    // fragment instead of the path.
    if (url && url->has_fragment()) return std::nullopt;
    return url;
}

std::string withoutTrailingSlash(std::string text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Redirects count as failures too: 204 passes, 302 does not.
bool isSuccess(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// ---- errors

AuthService::AuthError::AuthError(Case c, int code, const std::string& text)
    : std::runtime_error(text), case_(c), code_(code) {}

// The code is kept as a number and also written into the text: 503 with "busy" reads "HTTP 503:
// busy". The value -1 stands for a request that got no usable HTTP answer, see send().
AuthService::AuthError AuthService::AuthError::requestFailed(int code, const std::string& message) {
    return AuthError(Case::requestFailed, code, "HTTP " + std::to_string(code) + ": " + message);
}

AuthService::AuthError::AuthError(Case c)
    : AuthError(c, 0, [c] {
          // There is no default branch, so a compiler that checks enum switches can point out a
          // case added without a text. requestFailed takes the text after the switch.
          switch (c) {
              case Case::notAuthenticated:
                  return "Not authenticated";
              case Case::invalidLoginURL:
                  return "Invalid login URL from server";
              case Case::callbackMissingParams:
                  return "Callback missing attempt_id/code";
              case Case::attemptMismatch:
                  return "Callback attempt_id mismatch";
              case Case::requestFailed:
                  break;
          }
          return "HTTP -1: invalid response";
      }()) {}

// ---- the one shared refresh

struct AuthService::SharedRefresh {
    SharedRefresh(const asio::any_io_executor& ex, std::uint64_t epoch) : finished(ex), epoch(epoch) {
        // The timer serves as an event and not as a clock: set to the end of time, it wakes its
        // waiters only when it is cancelled.
        finished.expires_at(asio::steady_timer::time_point::max());
    }

    awaitable<std::optional<AuthTokenBundle>> wait() {
        // A caller that comes after finish() must not wait, because a cancel wakes only the waits
        // already pending.
        if (!result) {
            boost::system::error_code ignored;
            co_await finished.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        // The error code of the wait says nothing useful, as a normal wake-up is a cancel as well.
        // Only the presence of a result tells a finished refresh from a wait that was broken off.
        if (!result) throw boost::system::system_error(asio::error::operation_aborted);
        co_return *result;
    }

    void finish(std::optional<AuthTokenBundle> bundle) {
        // The result is set before the waiters are woken, since wait() takes a wake-up without a
        // result for an abort.
        result.emplace(std::move(bundle));
        finished.cancel();
    }

    asio::steady_timer finished;
    // The outer optional says whether the refresh has finished, the inner one whether a session is
    // left. A finished refresh that ended in a sign-out therefore holds an empty inner value.
    std::optional<std::optional<AuthTokenBundle>> result;
    std::uint64_t epoch;  // the sign-out epoch it started in
};

// ---- construction and the console base

AuthService::AuthService(Collaborators c, std::optional<std::string> customConsoleServer)
    : serial_(c.pool),
      main_(c.main),
      session_(c.session),
      store_(std::move(c.store)),
      deviceInfo_(c.deviceInfo),
      state_(c.state),
      logger_(c.logger),
      defaults_(c.defaults),
      webAuthSessions_(std::move(c.webAuthSessions)),
      consoleBase_(withoutTrailingSlash(std::string(resolveConsoleBase(std::move(customConsoleServer)).buffer()))),
      // A sign-in stored before its console was kept counts as the current base's.
      issuingConsole_(defaults_.string(issuingConsoleKey)) {}

const boost::urls::url& AuthService::defaultConsoleURL() {
    // Parsed once, at the first call. The result is used unchecked, so the built-in text has to be
    // a valid console base.
    static const boost::urls::url url = *parseConsoleBase(KORVALINTH_DEFAULT_CONSOLE_URL);
    return url;
}

boost::urls::url AuthService::resolveConsoleBase(std::optional<std::string> customConsoleServer) {
    if (const char* fromEnvironment = std::getenv("KORVALINTH_CONSOLE_URL")) {
        if (auto url = parseConsoleBase(trimSpacesAndTabs(fromEnvironment))) return *url;
    }
    return consoleBaseFromSetting(std::move(customConsoleServer));
}

boost::urls::url AuthService::consoleBaseFromSetting(std::optional<std::string> customConsoleServer) {
    if (customConsoleServer) {
        // Text that does not parse falls back silently to the built-in console, so callers always
        // get a usable base.
        if (auto url = parseConsoleBase(trimSpacesAndTabs(*customConsoleServer))) return *url;
    }
    return defaultConsoleURL();
}

awaitable<void> AuthService::updateConsoleBase(boost::urls::url url) {
    auto body = [this, url = std::move(url)]() -> awaitable<void> {
        // A session with issuingConsole_ set is not moved by this. With none set, sessionConsole()
        // returns the new base from now on.
        consoleBase_ = withoutTrailingSlash(std::string(url.buffer()));
        logger_.info("console base updated to " + consoleBase_, category);
        co_return;
    };
    return serial_.run(std::move(body));
}

awaitable<std::string> AuthService::consoleBase() {
    return serial_.run([this]() -> awaitable<std::string> { co_return consoleBase_; });
}

awaitable<void> AuthService::setOnSignedOut(SignedOutCallback callback) {
    auto body = [this, callback = std::move(callback)]() -> awaitable<void> {
        // Replaces the earlier callback. An empty one turns the notice off, because clearSession
        // tests it before the call.
        onSignedOut_ = callback;
        co_return;
    };
    return serial_.run(std::move(body));
}

// ---- console requests

awaitable<http::HttpResponse> AuthService::send(std::string base, std::string path, boost::json::object body) {
    // The arguments are taken by value because the coroutine outlives the caller's expression. A
    // reference to sessionConsole() could change during the wait.
    const std::string address = base + path;
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) throw AuthError::requestFailed(-1, "invalid URL");
    http::HttpRequest request;
    request.method = boost::beast::http::verb::post;
    request.url = boost::urls::url(*url);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = boost::json::serialize(body);
    request.timeout = requestTimeout;
    auto response = co_await session_.send(std::move(request));
    // Error statuses are returned to the caller, which lets refresh() tell a 401 from other
    // failures. Only an address that does not parse or a missing response becomes an AuthError
    // here.
    if (!response) throw AuthError::requestFailed(-1, "invalid response");
    co_return std::move(*response);
}

template <class R>
awaitable<R> AuthService::post(std::string base, std::string path, boost::json::object body) {
    // The path is copied and not moved, since the error text below still needs it.
    auto response = co_await send(std::move(base), path, std::move(body));
    if (!isSuccess(response.status)) throw AuthError::requestFailed(static_cast<int>(response.status), path + " " + response.bodyText());
    co_return decodeConsoleResponse<R>(response.body);
}

// The answers the sign-in asks for.
template awaitable<DeviceStartResponse> AuthService::post<DeviceStartResponse>(std::string, std::string,
                                                                               boost::json::object);
// The template's body is visible in this source file only, so an answer type used from another one
// needs its own instantiation here, or linking fails.
template awaitable<TokenResponse> AuthService::post<TokenResponse>(std::string, std::string, boost::json::object);

// The reference points into a member that can change at the next wait. Callers copy the text
// before they suspend.
const std::string& AuthService::sessionConsole() const { return issuingConsole_ ? *issuingConsole_ : consoleBase_; }

void AuthService::rememberIssuingConsole(std::string base) {
    // Stored before the move empties base. The constructor reads this key back, so a restored
    // session still finds its console after a restart.
    defaults_.set(issuingConsoleKey, DefaultsValue{base});
    issuingConsole_ = std::move(base);
}

// ---- main-thread publishing

awaitable<void> AuthService::publish(std::function<void(AuthState&)> change) {
    // The change runs on another thread while the strand may go on, so the session values it shows
    // are passed in as copies and not read from cachedBundle_.
    auto hop = [&state = state_, change = std::move(change)]() -> awaitable<void> {
        change(state);
        co_return;
    };
    co_await runtime::runOn(main_, std::move(hop));
}

// Alters only what is shown. cachedBundle_ and the token store stay as they are, unlike in
// clearSession.
awaitable<void> AuthService::publishSignedOut() {
    std::function<void(AuthState&)> change = [](AuthState& s) {
        s.setUser(std::nullopt);
        s.setDeviceId(std::nullopt);
        s.setLoginError(std::nullopt);
        s.setPhase(AuthState::Phase::loggedOut);
    };
    co_await publish(std::move(change));
}

awaitable<void> AuthService::publishBundle(AuthTokenBundle bundle) {
    std::function<void(AuthState&)> change = [bundle](AuthState& s) { s.apply(bundle.user, bundle.deviceId); };
    co_await publish(std::move(change));
}

AuthTokenBundle AuthService::bundleFrom(const TokenResponse& response, std::optional<AuthUser> user) const {
    // The console sends durations, and expiry is measured from this computer's clock when the
    // answer is handled. A negative lifetime is bounded to 0, which makes the token expired at
    // once. An access token without a subject gives an empty string.
    auto now = std::chrono::system_clock::now();
    return AuthTokenBundle{response.accessToken,
                           response.refreshToken,
                           now + boundedLifetime(response.expiresIn),
                           now + boundedLifetime(response.refreshExpiresIn),
                           response.deviceId,
                           jwtSubject(response.accessToken).value_or(""),
                           std::move(user)};
}

// ---- session, refresh and sign-out

awaitable<bool> AuthService::restoreSession() {
    return serial_.run([this] { return restoreBody(); });
}

awaitable<bool> AuthService::restoreBody() {
    cachedBundle_ = co_await store_.load();
    if (!cachedBundle_) {
        co_await publishSignedOut();
        co_return false;
    }
    // Forced, so that a start asks the console even when the stored token still looks good.
    auto bundle = co_await validBundleBody(true);
    // A refresh that fails without a 401 hands back the old bundle, so expiry has to be checked
    // here. Started offline with ten minutes left on the token, the session is restored; with an
    // expired token it is not.
    if (bundle && bundle->accessTokenExpiresAt > std::chrono::system_clock::now()) {
        co_await publishBundle(*bundle);
        // The profile is an extra: if it cannot be fetched, the session still counts as restored.
        co_await fetchMeBody();
        co_return true;
    }
    co_await publishSignedOut();
    co_return false;
}

awaitable<std::optional<AuthTokenBundle>> AuthService::cachedOrStored() {
    if (cachedBundle_) co_return cachedBundle_;
    const auto epoch = signOutEpoch_;
    auto stored = co_await store_.load();
    // A sign-out or a new sign-in may have run during the load, and then the loaded bundle is out
    // of date. What is cached now, possibly nothing, is returned instead.
    if (!stored || epoch != signOutEpoch_ || cachedBundle_) co_return cachedBundle_;
    // A sign-in found now that none was held (the keychain could not be read
    // before, a locked keyring at start): the host goes on with it, so the
    // screen shows it.
    cachedBundle_ = std::move(stored);
    co_await publishBundle(*cachedBundle_);
    co_return cachedBundle_;
}

awaitable<std::optional<std::string>> AuthService::accessToken() {
    return serial_.run([this]() -> awaitable<std::optional<std::string>> {
        if (!co_await cachedOrStored()) co_return std::nullopt;
        auto bundle = co_await validBundleBody(false);
        if (!bundle) co_return std::nullopt;
        // This can be a token past its expiry when the refresh failed for a reason other than a
        // 401.
        co_return bundle->accessToken;
    });
}

awaitable<std::optional<AuthTokenBundle>> AuthService::validBundle(bool forceRefresh) {
    return serial_.run([this, forceRefresh] { return validBundleBody(forceRefresh); });
}

awaitable<std::optional<AuthTokenBundle>> AuthService::validBundleBody(bool forceRefresh) {
    auto bundle = co_await cachedOrStored();
    if (!bundle) co_return std::nullopt;
    if (!forceRefresh && bundle->accessTokenExpiresAt - std::chrono::system_clock::now() > refreshMargin)
        co_return bundle;

    // A refresh of an earlier session (one cleared since) is never joined.
    if (refreshInFlight_ && refreshInFlight_->epoch == signOutEpoch_) {
        // The local pointer keeps the shared refresh alive during the wait, as clearSession may
        // empty refreshInFlight_ meanwhile.
        auto running = refreshInFlight_;
        co_return co_await running->wait();
    }
    auto task = std::make_shared<SharedRefresh>(serial_.executor(), signOutEpoch_);
    // Nothing suspends between the test above and this assignment, so two callers cannot both
    // start a refresh for the same session.
    refreshInFlight_ = task;
    auto run = [this, task, bundle = *bundle]() -> awaitable<void> {
        // The old bundle is the default, so an exception in refresh() still leaves an answer for
        // finish() and no caller waits forever.
        std::optional<AuthTokenBundle> result = bundle;
        try {
            result = co_await refresh(bundle);
        } catch (const std::exception& e) {
            logger_.warning(std::string("refresh threw: ") + e.what(), category);
        }
        task->finish(std::move(result));
        // The slot may by now be empty or hold the refresh of a later session, which must not be
        // dropped.
        if (refreshInFlight_ == task) refreshInFlight_.reset();
    };
    // Spawned on its own instead of awaited, so the refresh does not depend on the caller that
    // happened to start it.
    asio::co_spawn(serial_.executor(), std::move(run), runtime::loggedDetached("AuthService token refresh"));
    co_return co_await task->wait();
}

// An empty result means that no session is left, the old bundle that it could not be renewed but
// goes on, and another bundle is the one now valid.
awaitable<std::optional<AuthTokenBundle>> AuthService::refresh(AuthTokenBundle bundle) {
    const auto epoch = signOutEpoch_;
    // An answer is used only while the refreshed bundle is still the session's.
    auto superseded = [&]() -> std::optional<std::optional<AuthTokenBundle>> {
        // An empty outer optional means "still current, go on"; an outer value holding an empty
        // bundle means "signed out". The second test catches a new sign-in, which shows by its
        // different refresh token.
        if (epoch != signOutEpoch_) return std::optional<AuthTokenBundle>();
        if (!cachedBundle_ || cachedBundle_->refreshToken != bundle.refreshToken) return cachedBundle_;
        return std::nullopt;
    };

    http::HttpResponse response;
    boost::json::object body{{"refresh_token", bundle.refreshToken}};
    try {
        response = co_await send(sessionConsole(), std::string("/api/auth/token/refresh"), std::move(body));
    } catch (const std::exception& e) {
        if (auto current = superseded()) co_return *current;
        logger_.warning(std::string("refresh threw: ") + e.what(), category);
        co_return bundle;
    }
    if (auto current = superseded()) co_return *current;

    // Only a 401 ends the session. A 500 or a lost connection keeps the old bundle, so a later
    // call can try again.
    if (response.status == 401) {
        std::string reason = "unauthorized";
        try {
            // A body that does not decode must not stop the clearing, so the reason then stays
            // "unauthorized".
            if (auto error = decodeConsoleResponse<AuthErrorResponse>(response.body).error) reason = *error;
        } catch (const json::DecodeError&) {
        }
        logger_.warning("refresh 401: " + reason, category);
        co_await clearSession(reason);
        co_return std::nullopt;
    }
    if (!isSuccess(response.status)) {
        logger_.warning("refresh http " + std::to_string(response.status), category);
        co_return bundle;
    }
    TokenResponse tokens;
    try {
        tokens = decodeConsoleResponse<TokenResponse>(response.body);
    } catch (const json::DecodeError& e) {
        logger_.warning(std::string("refresh threw: ") + e.what(), category);
        co_return bundle;
    }

    auto fresh = bundleFrom(tokens, bundle.user);
    // Cached before the save suspends, so that other operations already use the new refresh token.
    // The token answer brings no profile here, so the known user was carried over.
    cachedBundle_ = fresh;
    co_await store_.save(fresh);
    if (epoch != signOutEpoch_) co_return std::nullopt;  // signed out while saving
    co_await publishBundle(fresh);
    co_return fresh;
}

awaitable<void> AuthService::signOut() {
    return serial_.run([this] { return signOutBody(); });
}

awaitable<void> AuthService::signOutBody() {
    // The logout request comes first because it needs the refresh token and the issuing console,
    // both of which clearSession drops.
    if (cachedBundle_) {
        boost::json::object body{{"refresh_token", cachedBundle_->refreshToken}};
        try {
            co_await send(sessionConsole(), std::string("/api/auth/logout"), std::move(body));
        } catch (const std::exception&) {
            // The local session ends whatever the console says.
        }
    }
    // Also runs with nothing cached, so a bundle that exists only in the store is removed as well.
    co_await clearSession("user");
}

awaitable<void> AuthService::clearSession(std::string reason) {
    // The epoch and the fields change before the first wait, so an operation that resumes during
    // the removal already sees the session as gone.
    ++signOutEpoch_;
    cachedBundle_.reset();
    issuingConsole_.reset();
    defaults_.remove(issuingConsoleKey);
    // Only the slot is emptied. A running refresh holds its own pointer and still answers its
    // waiters.
    refreshInFlight_.reset();
    co_await store_.remove();
    std::optional<std::string> shownError;
    // "user" marks a sign-out by choice, which shows no error. Other reasons, such as the one from
    // a 401, appear as the login error.
    if (reason != "user") shownError = reason;
    std::function<void(AuthState&)> change = [shownError](AuthState& s) {
        s.setUser(std::nullopt);
        s.setDeviceId(std::nullopt);
        s.setLoginError(shownError);
        s.setPhase(AuthState::Phase::loggedOut);
    };
    co_await publish(std::move(change));
    // Called from a copy, since onSignedOut_ can be replaced while the callback is suspended.
    // After a 401 it runs before the callers waiting for that refresh get their answer.
    if (auto callback = onSignedOut_) co_await callback();
}

// ---- profile

awaitable<void> AuthService::fetchMe() {
    return serial_.run([this] { return fetchMeBody(); });
}

awaitable<void> AuthService::fetchMeBody() {
    if (!cachedBundle_) co_return;
    const auto epoch = signOutEpoch_;
    const std::string address = sessionConsole() + "/api/me";
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url) co_return;
    http::HttpRequest request;
    request.method = boost::beast::http::verb::get;
    request.url = boost::urls::url(*url);
    // The cached token is sent as it is, without a renewal. A 401 here only leaves the profile
    // unchanged and does not end the session.
    request.headers = {{"Authorization", "Bearer " + cachedBundle_->accessToken}};
    request.timeout = requestTimeout;

    MeResponse me;
    try {
        auto response = co_await session_.send(std::move(request));
        if (!response || !isSuccess(response->status)) co_return;
        me = decodeConsoleResponse<MeResponse>(response->body);
    } catch (const std::exception& e) {
        logger_.debug(std::string("fetchMe failed: ") + e.what(), category);
        co_return;
    }

    // The answer goes to the bundle cached now; none after a sign-out.
    if (epoch != signOutEpoch_ || !cachedBundle_) co_return;
    if (me.user) cachedBundle_->user = me.user;
    // The whole bundle is saved, so the profile is there at the next start.
    co_await store_.save(*cachedBundle_);
    // The save was another wait, so the epoch is compared once more. Otherwise a signed-out screen
    // could show the user again.
    if (epoch != signOutEpoch_ || !me.user) co_return;
    std::function<void(AuthState&)> change = [user = *me.user](AuthState& s) { s.setUser(user); };
    co_await publish(std::move(change));
}

}  // namespace korvalinth
