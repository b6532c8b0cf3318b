#pragma once

#include "account/AuthTokenBundle.h"
#include "account/ConsoleModels.h"
#include "account/TokenStore.h"
#include "core/device/DeviceInfo.h"
#include "core/http/UrlSession.h"
#include "core/logging/AppLogger.h"
#include "core/state/AuthState.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"
#include "platform/websession/WebAuthSession.h"

#include <boost/json/object.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvalinth {

// The host's one sign-in service: device login with PKCE through the
// desktop's browser, the token bundle in memory and in the keychain, refresh,
// profile lookup and sign-out, published in AuthState. A serialized object:
// every operation runs on its own strand; while one waits (network, browser,
// main thread) others may run. Every AuthState change is made on the main
// thread and waited for.
class AuthService {
public:
    class AuthError : public std::runtime_error {
    public:
        enum class Case { requestFailed, notAuthenticated, invalidLoginURL, callbackMissingParams, attemptMismatch };

        static AuthError requestFailed(int code, const std::string& message);
        explicit AuthError(Case c);

        Case which() const noexcept { return case_; }
        int code() const noexcept { return code_; }

    private:
        AuthError(Case c, int code, const std::string& text);
        Case case_;
        int code_ = 0;
    };

    // What the exchange needs of a started login.
    struct PendingAttempt {
        std::string attemptId;
        std::string codeVerifier;
        std::string deviceFingerprint;
        std::string machineId;
        DeviceMetadata metadata;
        std::string console;  // the base the attempt started at
    };

    // Where the console that issued the held sign-in is kept.
    static constexpr const char* issuingConsoleKey = "auth.issuingConsoleBase";

    using SignedOutCallback = std::function<awaitable<void>()>;

    struct Collaborators {
        asio::any_io_executor pool;
        runtime::MainExecutor main;
        http::UrlSession& session;
        TokenStore store;
        DeviceInfo& deviceInfo;
        AuthState& state;
        AppLogger& logger;
        UserDefaults& defaults;  // for the install id
        websession::WebAuthSessionFactory webAuthSessions;
    };

    static constexpr auto requestTimeout = std::chrono::seconds(60);
    // How long a sign-in waits for the browser when the console gives no lifetime.
    static constexpr auto defaultSignInLimit = std::chrono::minutes(10);
    static constexpr const char* callbackScheme = "korvalinth";

    // `customConsoleServer`: the console URL setting's text at this moment.
    AuthService(Collaborators collaborators, std::optional<std::string> customConsoleServer);

    // The built-in production console.
    static const boost::urls::url& defaultConsoleURL();
    // KORVALINTH_CONSOLE_URL, else the setting, else the built-in console.
    static boost::urls::url resolveConsoleBase(std::optional<std::string> customConsoleServer);
    // The setting, else the built-in console: what saving the setting applies
    // (KORVALINTH_CONSOLE_URL counts at start only).
    static boost::urls::url consoleBaseFromSetting(std::optional<std::string> customConsoleServer);

    awaitable<void> signIn();
    // The user gives up the sign-in under way: its wait for the browser ends
    // as cancelled, and one still starting never opens the browser. Nothing
    // happens when no sign-in runs.
    awaitable<void> cancelSignIn();
    awaitable<bool> restoreSession();
    awaitable<std::optional<std::string>> accessToken();
    awaitable<std::optional<AuthTokenBundle>> validBundle(bool forceRefresh);
    awaitable<void> signOut();
    awaitable<void> fetchMe();
    awaitable<void> updateConsoleBase(boost::urls::url url);
    awaitable<void> setOnSignedOut(SignedOutCallback callback);

    // The base for the next sign-in, without a trailing "/" (for the settings
    // screen and tests). A signed-in session keeps the console that issued it.
    awaitable<std::string> consoleBase();

private:
    struct SharedRefresh;

    // Bodies of the public operations, on the strand.
    awaitable<void> signInBody();
    awaitable<bool> restoreBody();
    awaitable<std::optional<AuthTokenBundle>> validBundleBody(bool forceRefresh);
    awaitable<void> signOutBody();
    awaitable<void> fetchMeBody();

    awaitable<void> startDeviceLogin();
    awaitable<void> exchange(std::string attemptId, std::string code);
    awaitable<void> handleSignInError(std::exception_ptr error);
    awaitable<std::optional<AuthTokenBundle>> refresh(AuthTokenBundle bundle);
    awaitable<void> clearSession(std::string reason);

    awaitable<std::string> authenticateInBrowser(std::string loginUrl, std::chrono::seconds limit);
    // Logs a login page of plain http on another machine before it is opened.
    void warnIfInTheClear(const boost::urls::url& loginUrl) const;
    // POST to `base` + `path` with a JSON body; the answer whatever its status.
    awaitable<http::HttpResponse> send(std::string base, std::string path, boost::json::object body);
    // POST whose 2xx answer decodes as R.
    template <class R>
    awaitable<R> post(std::string base, std::string path, boost::json::object body);
    // The console of the held sign-in: its refresh, profile and sign-out go
    // there, whatever base a later change of the setting chose.
    const std::string& sessionConsole() const;
    void rememberIssuingConsole(std::string base);

    awaitable<std::optional<AuthTokenBundle>> cachedOrStored();
    AuthTokenBundle bundleFrom(const TokenResponse& response, std::optional<AuthUser> user) const;
    awaitable<void> publish(std::function<void(AuthState&)> change);
    awaitable<void> publishSignedOut();
    awaitable<void> publishBundle(AuthTokenBundle bundle);

    runtime::SerialExecutor serial_;
    runtime::MainExecutor main_;
    http::UrlSession& session_;
    TokenStore store_;
    DeviceInfo& deviceInfo_;
    AuthState& state_;
    AppLogger& logger_;
    UserDefaults& defaults_;
    websession::WebAuthSessionFactory webAuthSessions_;

    std::string consoleBase_;
    std::optional<std::string> issuingConsole_;
    std::optional<AuthTokenBundle> cachedBundle_;
    std::shared_ptr<SharedRefresh> refreshInFlight_;
    std::optional<PendingAttempt> pending_;
    bool signInInFlight_ = false;
    SignedOutCallback onSignedOut_;
    // Counts the sessions cleared; an answer that lands after a clearing
    // (refresh, profile) is dropped.
    std::uint64_t signOutEpoch_ = 0;

    // Main thread, unlike the fields above: the browser session of the
    // sign-in under way, and whether the user cancelled that sign-in.
    websession::WebAuthSession* browserSession_ = nullptr;
    bool signInCancelled_ = false;
};

}  // namespace korvalinth
