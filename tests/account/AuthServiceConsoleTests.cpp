// Which console the service talks to.

#include "AuthServiceTest.h"

using namespace korvalinth::authtest;

namespace {

// Walks the order of precedence with one service per row, then changes the base on a running
// service and checks that requests use the new one.
TEST_F(AuthServiceTest, ConsoleBaseComesFromTheEnvironmentThenTheSettingThenTheBuiltIn) {
    struct Case {
        const char* environment;
        std::optional<std::string> setting;
        std::string base;
    };
    const std::string builtIn = std::string(AuthService::defaultConsoleURL().buffer());
    const Case cases[] = {
        {" \thttp://env.test:8080/ ", "http://setting.test", "http://env.test:8080"},
        {"  ", "\thttp://setting.test/base/", "http://setting.test/base"},
        {nullptr, "  ", builtIn},
        {"not a url", "ftp://setting.test", builtIn},
        {"http://env.test/#fragment", "http://setting.test", "http://setting.test"},
        {nullptr, std::nullopt, builtIn},
    };
    for (const auto& c : cases) {
        // Set before the service is built, so the row holds whether the service reads the variable
        // at construction or later.
        if (c.environment) setenv("KORVALINTH_CONSOLE_URL", c.environment, 1);
        else unsetenv("KORVALINTH_CONSOLE_URL");
        makeService(c.setting);
        auto base = run([this] { return service->consoleBase(); });
        // The expected texts in the table have no closing slash, but the built-in is taken raw
        // from defaultConsoleURL() and may have one, which consoleBase() leaves off.
        EXPECT_EQ(base, c.base.back() == '/' ? c.base.substr(0, c.base.size() - 1) : c.base);
    }
    // The variable belongs to the whole process; a leftover value would take precedence in
    // services built later.
    unsetenv("KORVALINTH_CONSOLE_URL");

    makeService("http://unused.test");
    run([this] { return service->updateConsoleBase(boost::urls::url(console.baseUrl() + "/")); });
    EXPECT_EQ(run([this] { return service->consoleBase(); }), console.baseUrl());
    EXPECT_GT(loggedTimes("console base updated to " + console.baseUrl()), 0);
    signIn();  // no "//api/..." paths
    EXPECT_EQ(console.requests().front().path, "/api/auth/device/start");
}

TEST_F(AuthServiceTest, ANewConsoleServesTheNextSignInWhileTheSessionStaysWithTheConsoleThatIssuedIt) {
    ScriptedConsole newConsole;
    // The new console answers all the routes used here, so a request sent to the wrong console
    // shows up in the counts instead of as a failed call.
    newConsole.on("/api/auth/device/start", [](const auto&) {
        return Reply{200, R"({"attempt_id":"att-1","login_url":"https://new.test/login","expires_in":600})"};
    });
    newConsole.on("/api/auth/device/exchange", [](const auto&) { return Reply{200, tokenReply("new")}; });
    newConsole.on("/api/auth/token/refresh", [](const auto&) { return Reply{200, tokenReply("new-refresh")}; });
    newConsole.on("/api/me", [](const auto&) { return Reply{200, R"({"user":{"email":"new@example.test"}})"}; });
    newConsole.on("/api/auth/logout", [](const auto&) { return Reply{200, "{}"}; });

    signIn();
    run([&] { return service->updateConsoleBase(boost::urls::url(newConsole.baseUrl())); });
    EXPECT_EQ(run([this] { return service->consoleBase(); }), newConsole.baseUrl());
    run([this] { return service->validBundle(true); });
    run([this] { return service->fetchMe(); });
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);
    // Two, because the sign-in fetches the profile itself before fetchMe() does.
    EXPECT_EQ(console.count("/api/me"), 2);
    EXPECT_TRUE(newConsole.requests().empty());

    // After a restart the stored session still belongs to its console.
    makeService(newConsole.baseUrl());
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 2);
    EXPECT_TRUE(newConsole.requests().empty());

    // The sign-out (with the refresh token) goes there too; the next sign-in to the new console.
    run([this] { return service->signOut(); });
    EXPECT_EQ(console.count("/api/auth/logout"), 1);
    // With the recorded issuer gone, nothing ties the next sign-in to the old console, and it
    // records the new one.
    EXPECT_FALSE(defaults.object(AuthService::issuingConsoleKey));
    EXPECT_TRUE(newConsole.requests().empty());
    signIn();
    EXPECT_EQ(newConsole.count("/api/auth/device/start"), 1);
    EXPECT_EQ(newConsole.count("/api/auth/device/exchange"), 1);
    EXPECT_EQ(defaults.string(AuthService::issuingConsoleKey), newConsole.baseUrl());
    run([this] { return service->validBundle(true); });
    EXPECT_EQ(newConsole.count("/api/auth/token/refresh"), 1);
    // Still the two from before the sign-out: the forced refresh above went to the new console
    // alone.
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 2);
}

}  // namespace
