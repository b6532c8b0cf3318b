#include "platform/runtime/Runtime.h"
#include "platform/websession/BrowserWebAuthSession.h"
#include "support/RunOnMain.h"
#include "support/WebAuthErrors.h"

#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <vector>

using namespace korvalinth;
using namespace korvalinth::websession;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;

namespace {

// Records the pages it was asked to open and, when given, runs `onOpen` and
// fails with `failure`.
class RecordingOpener final : public UrlOpener {
public:
    // Both callbacks run before open() returns, so a session has to cope with a callback or a
    // failure that arrives while it is still opening the page.
    void open(const std::string& url, FailureHandler failed) override {
        opened.push_back(url);
        if (onOpen) onOpen(url);
        if (failure) failed(*failure);
    }
    std::vector<std::string> opened;
    std::function<void(const std::string&)> onOpen;
    std::optional<std::string> failure;
};

// Each test gets its own runtime folder, which the forwarding process inherits.
class WebSessionTest : public ::testing::Test {
protected:
    // The variable has to be set before the server listens and before a process starts, because a
    // child process takes its environment at that moment.
    void SetUp() override {
        ASSERT_TRUE(runtimeDir.isValid());
        QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit());
        server = std::make_unique<CallbackServer>();
        ASSERT_TRUE(server->listen()) << server->errorText();
    }

    // The forwarding mode's exit codes.
    static constexpr int accepted = 0, dropped = 1, notTheScheme = 2, noHost = 3;

    // Runs the real executable in its forwarding mode; returns its exit code.
    struct Forwarder {
        // A QProcess can be neither copied nor moved, so the pointer is what lets a Forwarder be
        // returned and kept in a vector.
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        int wait() {
            // Pumping keeps the server in this process able to answer the forwarder. A process
            // still running after 10 s gives -1, which matches none of the expected codes.
            if (!pumpUntil([&] { return process->state() == QProcess::NotRunning; }, 10s)) return -1;
            return process->exitCode();
        }
    };
    static Forwarder forward(const std::string& url) {
        Forwarder f;
        f.process->start(QStringLiteral(KORVALINTH_BINARY_DIR "/app/korvalinth"), {QString::fromStdString(url)});
        return f;
    }

    awaitable<std::string> signIn(std::chrono::seconds limit = 10s) {
        BrowserWebAuthSession session(opener, *server);
        co_return co_await session.authenticate("https://console.test/login?x=1", "korvalinth", limit);
    }

    // Members are destroyed from the bottom up: the forwarders first, then the opener, the server,
    // the folder and the runtime last.
    runtime::Runtime rt{2};
    QTemporaryDir runtimeDir;
    std::unique_ptr<CallbackServer> server;
    RecordingOpener opener;
    std::vector<Forwarder> forwarders;
};

TEST_F(WebSessionTest, CallbackFromTheSchemeHandlerProcessEndsTheSessionWithTheUrlAsGiven) {
    const std::string callback = "korvalinth://auth/callback#attempt_id=a%2B1&code=c=d%25";
    opener.onOpen = [&](const std::string&) { forwarders.push_back(forward(callback)); };

    auto url = runOnMain(rt, [&] { return signIn(); });

    EXPECT_EQ(url, callback);
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://console.test/login?x=1"});
    EXPECT_EQ(forwarders.at(0).wait(), accepted);
}

// The first callback of the scheme ends the wait, whatever it holds (a stale
// attempt, no code, an error): the sign-in reports what is wrong with it
// rather than waiting on. Other schemes are dropped.
TEST_F(WebSessionTest, TheFirstCallbackOfTheSchemeEndsTheWaitAndOthersAreDropped) {
    for (const std::string first : {"korvalinth://cb#attempt_id=stale&code=1", "korvalinth://cb?attempt_id=a&code=1",
                                    "korvalinth://cb#error=access_denied", "korvalinth:"}) {
        SCOPED_TRACE(first);
        forwarders.clear();
        opener.onOpen = [&](const std::string&) {
            for (const auto* url : {"otherscheme://cb#attempt_id=right&code=1", "korvalinthx://cb#attempt_id=right&code=1"}) {
                auto f = forward(url);
                EXPECT_EQ(f.wait(), notTheScheme) << url;
            }
            forwarders.push_back(forward(first));
        };
        EXPECT_EQ(runOnMain(rt, [&] { return signIn(); }), first);
        EXPECT_EQ(forwarders.at(0).wait(), accepted);
        // Once the attempt has its callback, a second one is dropped.
        EXPECT_EQ(forward("korvalinth://cb#attempt_id=right&code=1").wait(), dropped);
    }
}

TEST_F(WebSessionTest, CallbackWhileNoSignInWaitsIsDropped) {
    EXPECT_EQ(forward("korvalinth://cb#attempt_id=a&code=b").wait(), dropped);
    // ... and not kept for a later attempt, which ends at its time limit.
    EXPECT_THROW(
        {
            try {
                runOnMain(rt, [&] { return signIn(1s); });
            } catch (const WebAuthError& e) {
                EXPECT_EQ(e.which(), WebAuthError::Case::canceled);
                throw;
            }
        },
        WebAuthError);
}

TEST_F(WebSessionTest, BrowserThatCannotStartFailsToStart) {
    opener.failure = "no browser";
    try {
        runOnMain(rt, [&] { return signIn(); });
        FAIL() << "no error";
    } catch (const WebAuthError& e) {
        EXPECT_EQ(e.which(), WebAuthError::Case::failedToStart);
        EXPECT_STREQ(e.what(), "failedToStart");
        EXPECT_EQ(e.reason(), "no browser");
    }
}

// The desktop's opener as a process: stand-ins for xdg-open written as shell
// scripts into the test's folder.
class DesktopOpenerTest : public WebSessionTest {
protected:
    // A login address whose query and fragment carry what the log must never hold.
    static constexpr const char* loginUrl =
        "https://console.test/login?code_challenge=Chal1enge-xyz_42&state=St4te-abc#frag=F1agment";

    void TearDown() override {
        // Ends the openers that would otherwise keep running.
        QFile pids(runtimeDir.filePath("running.pids"));
        // Tests that did not start a lasting opener have no such file and nothing to end.
        if (!pids.open(QIODevice::ReadOnly)) return;
        // The text after the last newline is empty and converts to 0. It has to be skipped,
        // because kill() with pid 0 signals the whole process group of the test.
        for (const auto& line : pids.readAll().split('\n'))
            if (const int pid = line.toInt(); pid > 0) ::kill(pid, SIGTERM);
    }

    std::string script(const char* name, const std::string& body) {
        const QString path = runtimeDir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString("#!/bin/sh\n" + body));
        // Closing writes out the buffered text before the script is started, and Linux can refuse
        // to run a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path.toStdString();
    }
    // An opener that stays, as one that returns only when the browser closes.
    std::string keepsRunning() {
        // The shell records its own process id, and exec then turns that same process into sleep.
        // The recorded id therefore still fits when TearDown sends its signal.
        return script("keeps-running", "echo $$ >> \"$(dirname \"$0\")/running.pids\"\nexec sleep 30\n");
    }

    std::shared_ptr<korvalinth::testing::Outcome<std::string>> startSignIn(WebAuthSession& session) {
        return korvalinth::testing::spawnNow(rt.main(), [&session] {
            return session.authenticate(loginUrl, "korvalinth", 20s);
        });
    }
};

TEST_F(DesktopOpenerTest, FailingOrMissingOpenerEndsTheAttemptWithItsReasonAndNeverTheQuery) {
    const std::string missing = runtimeDir.filePath("no-such-opener").toStdString();
    // The first line repeats the whole address, the second just what follows "state=". The
    // expected reason masks both, so values are hidden even outside an address, while the name
    // "frag" stays. The line break between them becomes a visible \n.
    const std::string fails = script("fails",
                                     "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                                     "echo \"state was ${1##*state=}\" >&2\nexit 1\n");
    const std::string killed = script("killed", "kill -TERM $$\n");
    const struct {
        std::string program;
        std::string reason;
    } cases[] = {
        {fails, fails + " exited with status 1: xdg-open: no method available for opening "
                        "'https://console.test/login?…'\\nstate was …#frag=…"},
        {missing, "could not run " + missing + ": No such file or directory"},
        {killed, killed + " was ended by signal 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        DesktopUrlOpener desktop(rt.pool(), c.program);
        BrowserWebAuthSession session(desktop, *server);
        auto attempt = startSignIn(session);
        ASSERT_TRUE(pumpUntil([&] { return attempt->done; }, 5s));
        auto error = korvalinth::testing::webAuthErrorIn(attempt->error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->which(), WebAuthError::Case::failedToStart);
        EXPECT_EQ(error->reason(), c.reason);
        for (const char* secret : {"Chal1enge", "St4te", "F1agment"})
            EXPECT_EQ(error->reason().find(secret), std::string::npos) << secret;
    }
}

TEST_F(DesktopOpenerTest, OpenerThatSucceedsOrKeepsRunningLeavesTheAttemptWaitingForItsCallback) {
    const std::string callback = "korvalinth://auth#attempt_id=a&code=b";
    for (const std::string& program : {script("succeeds", "exit 0\n"), keepsRunning()}) {
        SCOPED_TRACE(program);
        DesktopUrlOpener desktop(rt.pool(), program);
        BrowserWebAuthSession session(desktop, *server);
        auto attempt = startSignIn(session);
        EXPECT_FALSE(pumpUntil([&] { return attempt->done; }, 600ms));
        EXPECT_EQ(forward(callback).wait(), accepted);
        ASSERT_TRUE(pumpUntil([&] { return attempt->done; }, 2s));
        EXPECT_FALSE(attempt->error);
        EXPECT_EQ(attempt->value, callback);
    }
}

TEST_F(DesktopOpenerTest, CancelEndsTheWaitAndTheAttemptsLateCallbackIsDropped) {
    DesktopUrlOpener desktop(rt.pool(), keepsRunning());
    BrowserWebAuthSession session(desktop, *server);
    auto attempt = startSignIn(session);
    EXPECT_FALSE(pumpUntil([&] { return attempt->done; }, 300ms));
    session.cancel();
    ASSERT_TRUE(pumpUntil([&] { return attempt->done; }, 2s));
    auto error = korvalinth::testing::webAuthErrorIn(attempt->error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->which(), WebAuthError::Case::canceled);
    EXPECT_EQ(forward("korvalinth://auth#attempt_id=a&code=b").wait(), dropped);
    session.cancel();  // after the end: nothing
}

TEST_F(WebSessionTest, SocketIsPrivateAndHeldByOneHost) {
    struct stat info {};
    ASSERT_EQ(stat(server->socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask covers the permission bits of group and others, so 0600 or 0700 would pass and 0660
    // would not.
    EXPECT_EQ(info.st_mode & 077, 0u);

    CallbackServer second;
    EXPECT_FALSE(second.listen());

    // A socket file left behind by a host that ended is taken over.
    server.reset();
    // The first server must be gone before this, as it holds the same path. creat() leaves a file
    // there that nobody listens on, and close() returning 0 also shows that creating it worked.
    ASSERT_EQ(::close(::creat(callbackSocketPath().c_str(), 0600)), 0);
    CallbackServer third;
    EXPECT_TRUE(third.listen()) << third.errorText();
}

TEST_F(WebSessionTest, ALaunchWhileAHostRunsShowsThatHostsWindowAndEnds) {
    int shown = 0;
    QObject::connect(server.get(), &CallbackServer::showWindowRequested, [&] { ++shown; });
    std::vector<std::string> urls;
    // Would accept a URL, so the empty list at the end shows that a launch without arguments is
    // not delivered as a callback.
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
    EXPECT_EQ(forward("korvalinth://cb#attempt_id=a&code=b").wait(), noHost);
    EXPECT_EQ(forward("https://example.invalid/").wait(), notTheScheme);
}

}  // namespace
