#include "platform/runtime/Runtime.h"
#include "platform/websession/BrowserWebAuthSession.h"
#include "support/RunOnMain.h"

#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

using namespace korvalinth;
using namespace korvalinth::websession;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;

namespace {

// Records the pages it was asked to open and, when given, runs `onOpen`.
class RecordingOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        opened.push_back(url);
        if (onOpen) onOpen(url);
        return succeeds;
    }
    std::vector<std::string> opened;
    std::function<void(const std::string&)> onOpen;
    bool succeeds = true;
};

// Each test gets its own runtime folder, which the forwarding process inherits.
class WebSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimeDir.isValid());
        QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
        server = std::make_unique<CallbackServer>();
        ASSERT_TRUE(server->listen()) << server->errorText();
    }

    // Runs the real executable in its forwarding mode; returns its exit code.
    struct Forwarder {
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        int wait() {
            if (!pumpUntil([&] { return process->state() == QProcess::NotRunning; }, 10s)) return -1;
            return process->exitCode();
        }
    };
    static Forwarder forward(const std::string& url) {
        Forwarder f;
        f.process->start(QStringLiteral(KORVALINTH_BINARY_DIR "/app/korvalinth"), {QString::fromStdString(url)});
        return f;
    }

    awaitable<std::string> signIn(CallbackFilter accept, std::chrono::seconds limit = 10s) {
        BrowserWebAuthSession session(opener, *server);
        co_return co_await session.authenticate("https://console.test/login?x=1", "korvalinth", std::move(accept),
                                                limit);
    }

    static bool acceptAll(std::string_view) { return true; }

    runtime::Runtime rt{2};
    QTemporaryDir runtimeDir;
    std::unique_ptr<CallbackServer> server;
    RecordingOpener opener;
    std::vector<Forwarder> forwarders;
};

TEST_F(WebSessionTest, CallbackFromTheSchemeHandlerProcessEndsTheSessionWithTheUrlAsGiven) {
    const std::string callback = "korvalinth://auth/callback#attempt_id=a%2B1&code=c=d%25";
    opener.onOpen = [&](const std::string&) { forwarders.push_back(forward(callback)); };

    auto url = runOnMain(rt, [&] { return signIn(acceptAll); });

    EXPECT_EQ(url, callback);
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://console.test/login?x=1"});
    EXPECT_EQ(forwarders.at(0).wait(), 0);
}

TEST_F(WebSessionTest, CallbacksOutsideTheAttemptAreDroppedAndTheWaitGoesOn) {
    const std::string right = "korvalinth://cb#attempt_id=right&code=1";
    opener.onOpen = [&](const std::string&) {
        for (const auto* url : {"korvalinth://cb#attempt_id=stale&code=1", "otherscheme://cb#attempt_id=right&code=1",
                                "korvalinthx://cb#attempt_id=right&code=1"}) {
            auto f = forward(url);
            EXPECT_NE(f.wait(), 0) << url;  // dropped
        }
        forwarders.push_back(forward(right));
    };
    auto url = runOnMain(rt, [&] {
        return signIn([](std::string_view u) { return u.find("attempt_id=right") != std::string_view::npos; });
    });
    EXPECT_EQ(url, right);
    EXPECT_EQ(forwarders.at(0).wait(), 0);
    // Once the attempt has its callback, a second one is dropped.
    EXPECT_EQ(forward(right).wait(), 1);
}

TEST_F(WebSessionTest, CallbackWhileNoSignInWaitsIsDropped) {
    EXPECT_EQ(forward("korvalinth://cb#attempt_id=a&code=b").wait(), 1);
    // ... and not kept for a later attempt, which ends at its time limit.
    EXPECT_THROW(
        {
            try {
                runOnMain(rt, [&] { return signIn(acceptAll, 1s); });
            } catch (const WebAuthError& e) {
                EXPECT_EQ(e.which(), WebAuthError::Case::canceled);
                throw;
            }
        },
        WebAuthError);
}

TEST_F(WebSessionTest, BrowserThatCannotStartFailsToStart) {
    opener.succeeds = false;
    try {
        runOnMain(rt, [&] { return signIn(acceptAll); });
        FAIL() << "no error";
    } catch (const WebAuthError& e) {
        EXPECT_EQ(e.which(), WebAuthError::Case::failedToStart);
        EXPECT_STREQ(e.what(), "failedToStart");
    }
}

TEST_F(WebSessionTest, SocketIsPrivateAndHeldByOneHost) {
    struct stat info {};
    ASSERT_EQ(stat(server->socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);

    CallbackServer second;
    EXPECT_FALSE(second.listen());

    // A socket file left behind by a host that ended is taken over.
    server.reset();
    ASSERT_EQ(::close(::creat(callbackSocketPath().c_str(), 0600)), 0);
    CallbackServer third;
    EXPECT_TRUE(third.listen()) << third.errorText();
}

TEST_F(WebSessionTest, ALaunchWhileAHostRunsShowsThatHostsWindowAndEnds) {
    int shown = 0;
    QObject::connect(server.get(), &CallbackServer::showWindowRequested, [&] { ++shown; });
    std::vector<std::string> urls;
    server->setReceiver([&](const std::string& url) {
        urls.push_back(url);
        return true;
    });
    Forwarder launch;
    launch.process->start(QStringLiteral(KORVALINTH_BINARY_DIR "/app/korvalinth"), QStringList{});
    EXPECT_EQ(launch.wait(), 0);
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(urls.empty());

    server.reset();
    EXPECT_EQ(askHostToShowWindow(), ForwardResult::noHost);
}

TEST_F(WebSessionTest, ForwardingWithoutAHostAndWithoutAUrlOfTheSchemeFails) {
    server.reset();
    EXPECT_EQ(forward("korvalinth://cb#attempt_id=a&code=b").wait(), 1);
    EXPECT_EQ(forward("https://example.invalid/").wait(), 2);
}

}  // namespace
