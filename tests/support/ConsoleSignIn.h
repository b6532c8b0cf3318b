#pragma once

// A sign-in as the local console (tests/e2e/servers/console-server.js, with
// --test-control) issues it through its device login, approved by its test
// control: the tokens a host finds in the keychain at start.

#include "account/AuthTokenBundle.h"
#include "account/Pkce.h"
#include "support/TestHttp.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvalinth::testing {

inline AuthTokenBundle consoleSignIn(int consolePort, const boost::json::object& deviceMetadata) {
    auto control = [consolePort](const std::string& path, boost::json::object body) {
        auto answer = postJson(consolePort, path, body);
        EXPECT_EQ(answer.status, 200) << path << ": " << boost::json::serialize(answer.body);
        return answer.body.is_object() ? answer.body.as_object() : boost::json::object{};
    };
    const std::string verifier = pkce::randomURLSafeString(43);
    auto attempt = control("/api/auth/device/start", {{"state", "s"},
                                                      {"code_challenge", pkce::sha256Base64URL(verifier)},
                                                      {"code_challenge_method", "S256"},
                                                      {"device_fingerprint", "fingerprint"},
                                                      {"device_metadata", deviceMetadata}});
    auto approved = control("/test/approve", {{"attempt_id", attempt.at("attempt_id")}});
    auto tokens = control("/api/auth/device/exchange", {{"attempt_id", attempt.at("attempt_id")},
                                                        {"code", approved.at("code")},
                                                        {"code_verifier", verifier},
                                                        {"device_fingerprint", "fingerprint"},
                                                        {"machine_id", "machine"},
                                                        {"device_metadata", deviceMetadata}});
    const auto now = std::chrono::system_clock::now();
    return {std::string(tokens.at("access_token").as_string()),
            std::string(tokens.at("refresh_token").as_string()),
            now + std::chrono::seconds(tokens.at("expires_in").to_number<int>()),
            now + std::chrono::seconds(tokens.at("refresh_expires_in").to_number<int>()),
            std::string(tokens.at("device_id").as_string()),
            "user-1",
            std::nullopt};
}

}  // namespace korvalinth::testing
