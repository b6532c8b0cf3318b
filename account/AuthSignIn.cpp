/*
 * Runs a browser sign-in from the first request to the published result. startDeviceLogin sends a
 * PKCE challenge to the console and keeps the attempt in pending_, authenticateInBrowser waits for
 * the callback, and exchange trades the returned code and the verifier for tokens. Session fields
 * are used on the strand, browserSession_ and signInCancelled_ on the main thread, which lets
 * cancelSignIn reach a waiting browser directly. A failure goes through handleSignInError, which
 * sets the screen, and then on to the caller.
 */
#include "account/AuthService.h"

#include "account/AuthServiceSupport.h"
#include "account/Pkce.h"
#include "account/SignInCallback.h"
#include "core/http/Cleartext.h"
#include "platform/device/PlatformName.h"

#include <unistd.h>

#include <climits>
#include <fstream>

// The browser sign-in: the device login at the console, the wait for the
// browser's callback, and the code exchange.

namespace korvalinth {
namespace {

using auth_detail::boundedLifetime;
using auth_detail::category;
using auth_detail::parseWebURL;

// The computer's user-visible name (systemd's pretty host name), else its
// host name.
std::string computerName() {
    // Where the file does not exist, the first getline fails and the host name is used.
    std::ifstream machineInfo("/etc/machine-info");
    std::string line;
    while (std::getline(machineInfo, line)) {
        if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
        // 16 is the length of "PRETTY_HOSTNAME=". One pair of matching quotes is taken off: "Study
        // PC" in quotes becomes Study PC. The size test keeps a lone quote character from counting
        // as a pair.
        auto value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    // The buffer is zeroed and its last byte is never offered to gethostname, so even a cut-off
    // name is terminated.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "localhost";
}

// Clears a flag however the scope ends.
struct FlagGuard {
    // A reference to the caller's flag, which therefore has to outlive the guard.
    bool& flag;
    ~FlagGuard() { flag = false; }
};

}  // namespace

awaitable<void> AuthService::signIn() {
    return serial_.run([this] { return signInBody(); });
}

awaitable<void> AuthService::signInBody() {
    // A second call returns at once without an error while the first goes on. The flag is set
    // before any wait, so two calls cannot both pass.
    if (signInInFlight_) co_return;
    signInInFlight_ = true;
    FlagGuard inFlight{signInInFlight_};

    std::function<void(AuthState&)> starting = [this](AuthState& s) {
        // Reset on the main thread in the same step that shows the login phase. A cancel from
        // before this point does not count against the new sign-in.
        signInCancelled_ = false;
        s.setLoginError(std::nullopt);
        s.setPhase(AuthState::Phase::loggingIn);
    };
    co_await publish(std::move(starting));

    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr failure;
    try {
        co_await startDeviceLogin();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    co_await handleSignInError(failure);
    // Thrown again after the screen is set, so the caller of signIn learns of a cancellation as
    // well as of a real error.
    std::rethrow_exception(failure);
}

awaitable<void> AuthService::cancelSignIn() {
    auto cancel = [this]() -> awaitable<void> {
        // Set even with no browser session yet, because the sign-in may still be waiting for the
        // console; the attempt reads the flag before it opens a page.
        signInCancelled_ = true;
        if (browserSession_) browserSession_->cancel();
        co_return;
    };
    co_await runtime::runOn(main_, std::move(cancel));
}

awaitable<void> AuthService::handleSignInError(std::exception_ptr error) {
    bool canceled = false;
    std::string message = "unknown error";
    try {
        // Rethrown only to sort the error by type. The browser's own error comes first, since the
        // general handler could otherwise take it.
        std::rethrow_exception(error);
    } catch (const websession::WebAuthError& e) {
        canceled = e.which() == websession::WebAuthError::Case::canceled;
        message = e.what();
        if (!e.reason().empty()) logger_.error("browser sign-in did not start: " + e.reason(), category);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }

    if (canceled) {
        // Back to signed in only when a stored sign-in is still usable.
        auto stored = cachedBundle_;
        // The store is only looked at here, and cachedBundle_ stays unchanged. An expired token
        // leads to the logged-out phase.
        if (!stored) stored = co_await store_.load();
        bool usable = stored && stored->accessTokenExpiresAt > std::chrono::system_clock::now();
        std::function<void(AuthState&)> change = [usable](AuthState& s) {
            s.setPhase(usable ? AuthState::Phase::loggedIn : AuthState::Phase::loggedOut);
        };
        co_await publish(std::move(change));
        co_return;
    }

    logger_.error("signIn failed: " + message, category);
    std::function<void(AuthState&)> change = [message](AuthState& s) {
        s.setUser(std::nullopt);
        s.setDeviceId(std::nullopt);
        s.setLoginError(message);
        s.setPhase(AuthState::Phase::loggedOut);
    };
    co_await publish(std::move(change));
}

awaitable<void> AuthService::startDeviceLogin() {
    // The verifier stays on this machine until the exchange. The start request carries only its
    // hash, which the console can later compare with it.
    auto verifier = pkce::randomURLSafeString(32);
    auto challenge = pkce::sha256Base64URL(verifier);
    auto state = pkce::randomURLSafeString(16);
    auto machineId = deviceInfo_.platformUUID();
    if (!machineId) machineId = installId(defaults_);
    auto appVersion = deviceInfo_.appVersion();
    // The version is part of the hash, so the fingerprint changes with an app update. The attempt
    // keeps the computed value, and the exchange sends the same one as the start.
    auto fingerprint = pkce::sha256Base64URL(*machineId + "|" + platform::kPlatformId + "|" + appVersion);
    DeviceMetadata metadata{computerName(), platform::kPlatformId, appVersion};

    DeviceStartRequest request{state, challenge, fingerprint, metadata};
    // Copied, because the setting can change during the browser wait and the exchange has to go to
    // the console that knows the attempt.
    const std::string console = consoleBase_;
    auto started = co_await post<DeviceStartResponse>(console, std::string("/api/auth/device/start"),
                                                      request.toJson().as_object());
    pending_ = PendingAttempt{started.attemptId, verifier, fingerprint, *machineId, metadata, console};

    // Only web pages go to the desktop's opener, never another kind of URL.
    auto loginUrl = parseWebURL(started.loginUrl);
    if (!loginUrl) throw AuthError(AuthError::Case::invalidLoginURL);
    // A lifetime of 300 waits 300 seconds; a missing, zero or negative one gives the default of
    // ten minutes.
    auto limit = started.expiresIn && *started.expiresIn > 0
                     ? std::max(boundedLifetime(*started.expiresIn), std::chrono::seconds(1))
                     : std::chrono::duration_cast<std::chrono::seconds>(defaultSignInLimit);

    warnIfInTheClear(*loginUrl);
    auto callback = co_await authenticateInBrowser(std::string(loginUrl->buffer()), limit);
    auto parsed = parseSignInCallback(callback);
    if (!parsed) throw AuthError(AuthError::Case::callbackMissingParams);
    // A callback from an earlier browser page carries another attempt id, and its code must not be
    // exchanged with this attempt's verifier.
    if (!pending_ || pending_->attemptId != parsed->first) throw AuthError(AuthError::Case::attemptMismatch);
    co_await exchange(parsed->first, parsed->second);
}

awaitable<std::string> AuthService::authenticateInBrowser(std::string loginUrl, std::chrono::seconds limit) {
    auto attempt = [this, factory = webAuthSessions_, loginUrl, limit]() -> awaitable<std::string> {
        // Catches a cancel made while the start request was running, before a session existed that
        // could be cancelled.
        if (signInCancelled_) throw websession::WebAuthError(websession::WebAuthError::Case::canceled);
        auto session = factory();
        browserSession_ = session.get();
        // Declared after session and so destroyed before it: the shared pointer is cleared while
        // the object still exists, also when authenticate throws. cancelSignIn never finds a
        // dangling pointer.
        struct Forget {
            websession::WebAuthSession*& current;
            ~Forget() { current = nullptr; }
        } forget{browserSession_};
        // A callback that is not this attempt's (parameters missing, another
        // attempt) ends the sign-in with its error below.
        co_return co_await session->authenticate(loginUrl, callbackScheme, limit);
    };
    co_return co_await runtime::runOn(main_, std::move(attempt));
}

void AuthService::warnIfInTheClear(const boost::urls::url& loginUrl) const {
    // This only writes to the log; the sign-in goes on either way.
    if (!http::travelsInTheClear(loginUrl)) return;
    // Without its query and fragment, which belong to the login.
    boost::urls::url page = loginUrl;
    page.remove_query();
    page.remove_fragment();
    logger_.warning("login page not encrypted, the sign-in travels in the clear: " + std::string(page.buffer()), category);
}

awaitable<void> AuthService::exchange(std::string attemptId, std::string code) {
    if (!pending_) throw AuthError(AuthError::Case::notAuthenticated);
    DeviceExchangeRequest request{attemptId,          code, pending_->codeVerifier, pending_->deviceFingerprint,
                                  pending_->machineId, pending_->metadata};
    auto tokens = co_await post<TokenResponse>(pending_->console, std::string("/api/auth/device/exchange"),
                                               request.toJson().as_object());
    auto bundle = bundleFrom(tokens, std::nullopt);
    // The tokens and their console are set with no wait in between, so no other operation can send
    // the new tokens to the previous console.
    cachedBundle_ = bundle;
    rememberIssuingConsole(pending_->console);
    co_await store_.save(bundle);
    // The attempt is used up; another exchange would need a new start.
    pending_.reset();

    std::function<void(AuthState&)> signedIn = [deviceId = bundle.deviceId](AuthState& s) {
        s.setUser(std::nullopt);
        s.setDeviceId(deviceId);
        s.setLoginError(std::nullopt);
        s.setPhase(AuthState::Phase::loggedIn);
    };
    co_await publish(std::move(signedIn));
    // Fills in the user, which was published as empty above. A failed lookup leaves the sign-in
    // successful.
    co_await fetchMeBody();
    logger_.info("device login success deviceId=" + bundle.deviceId, category);
}

}  // namespace korvalinth
