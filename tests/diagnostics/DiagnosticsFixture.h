#pragma once

// A diagnostics service wired to the local signalling test server, with a
// wall clock the test can script.

#include "core/http/HTTPClient.h"
#include "core/settings/SettingsState.h"
#include "diagnostics/NetworkDiagnosticsService.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Runtime.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace korvalinth::diagnostics::testing {

using namespace std::chrono_literals;

// Hands out the readings it was given, in order, then keeps the last one.
class ScriptedClock final : public DiagnosticsClock {
public:
    void script(std::vector<Date> readings) {
        std::lock_guard lock(mutex_);
        readings_.assign(readings.begin(), readings.end());
    }
    Date now() override {
        std::lock_guard lock(mutex_);
        if (readings_.size() > 1) {
            auto reading = readings_.front();
            readings_.pop_front();
            return reading;
        }
        return readings_.empty() ? Date{} : readings_.front();
    }

private:
    std::mutex mutex_;
    std::deque<Date> readings_;
};

// The sign-in service as the run asks it: a fixed token, or none.
class FixedTokens final : public TokenSource {
public:
    std::optional<std::string> token;
    awaitable<std::optional<std::string>> accessToken() override { co_return token; }
    awaitable<void> forceRefresh() override { co_return; }
};

class DiagnosticsFixture : public ::testing::Test {
protected:
    explicit DiagnosticsFixture(std::vector<std::string> serverArgs = {})
        : server_("signalling-server.js", withTestControl(std::move(serverArgs))),
          settings_(defaults_),
          httpClient_(runtime_.pool(), urlSession_) {
        useSignalServers({serverUrl()});
    }

    // The candidates the server choice picks from, probed by their health endpoint.
    void useSignalServers(std::vector<boost::urls::url> candidates) {
        serverManager_.emplace(
            runtime_.pool(), std::move(candidates),
            [this](boost::urls::url server, std::chrono::steady_clock::duration timeout) {
                return httpClient_.health(std::move(server), timeout);
            },
            defaults_);
    }

    static std::vector<std::string> withTestControl(std::vector<std::string> args) {
        args.push_back("--test-control");
        return args;
    }

    // Scripts the test server (POST /test/<what>).
    void script(const std::string& what, boost::json::object body) {
        ASSERT_EQ(korvalinth::testing::postJson(server_.port(), "/test/" + what, body).status, 200) << what;
    }

    NetworkDiagnosticsService service(DiagnosticsClock& clock = DiagnosticsClock::system()) {
        return NetworkDiagnosticsService(
            {runtime_.pool(), httpClient_, settings_, *serverManager_, tokens_, room_, deviceInfo_, *iceGatherers_},
            urlSession_, clock);
    }

    // Runs one check of a fresh service on the main thread.
    template <class Check>
    auto run(Check check, DiagnosticsClock& clock = DiagnosticsClock::system()) {
        auto diagnostics = std::make_shared<NetworkDiagnosticsService>(service(clock));
        return korvalinth::testing::runOnMain(
            runtime_, [diagnostics, check] { return check(*diagnostics); }, 30s);
    }

    boost::urls::url serverUrl(const std::string& scheme = "http") const { return boost::urls::url(server_.url(scheme)); }

    runtime::Runtime runtime_;
    korvalinth::testing::NodeServer server_;
    MemoryDefaults defaults_;
    SettingsState settings_;
    http::UrlSession urlSession_;
    HTTPClient httpClient_;
    std::optional<ServerManager> serverManager_;
    FixedTokens tokens_;
    RoomState room_;
    DeviceInfo deviceInfo_;
    webrtc::IceGathererFactory* iceGatherers_ = &webrtc::gstIceGathererFactory();
};

}  // namespace korvalinth::diagnostics::testing
