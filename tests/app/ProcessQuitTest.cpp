// How the host process ends, run as the desktop runs it: the korvalinth
// binary (or, where the person at the host must sign in and accept a file,
// korvalinth_quit_test_host, the same application doing those itself) as a
// child process with folders of its own. SIGTERM ends it in order with status
// 0 within 3 s, idle or while a file from headless Chromium comes in, with no
// part file left and its last log line in the day's file; a second signal
// during a quit ends it at once; the part files of a run that crashed go at
// the next start, and a user's files of like names stay.

#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"
#include "support/WholeRoadController.h"

#include <QTemporaryDir>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace korvalinth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string lastLogLine = "AppEnvironment.quit: done";
constexpr auto quitLimit = 3s;

using testing::readAll;
using testing::writeFile;

std::string describe(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return std::string("ended by ") + strsignal(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

// korvalinth_quit_test_host with `arguments`; its reports are gathered on the
// main thread while the event loop is pumped.
struct TestHost {
    TestHost(runtime::Runtime& runtime, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), KORVALINTH_BINARY_DIR "/tests/app/korvalinth_quit_test_host");
        process = std::make_shared<testing::ChildProcess>(arguments);
        reader = testing::spawnNow(runtime.main(), [process = process, reports = reports]() -> awaitable<void> {
            while (auto line = co_await process->lines().next()) reports->push_back(json::parse(*line).as_object());
        });
    }
    ~TestHost() {
        process->sendSignal(SIGKILL);
        testing::pumpUntil([this] { return reader->done; }, 10s);
    }

    // The latest report's value under `key`.
    const json::value* reported(const char* key) const {
        for (auto report = reports->rbegin(); report != reports->rend(); ++report)
            if (const auto* value = report->if_contains(key)) return value;
        return nullptr;
    }

    std::shared_ptr<testing::ChildProcess> process;
    std::shared_ptr<std::vector<json::object>> reports = std::make_shared<std::vector<json::object>>();
    std::shared_ptr<testing::Outcome<void>> reader;
};

// The host's own folders for settings, logs, its per-user socket and downloads.
class ProcessQuitTest : public ::testing::Test {
protected:
    ProcessQuitTest() {
        setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
        fs::create_directories(root() / "run");
        fs::permissions(root() / "run", fs::perms::owner_all);
        fs::create_directories(incoming());
        fs::create_directories(root() / "config");
        writeFile(root() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (root() / "downloads").string() + "\"\n");
    }

    // The keyring is the test run's, shared with later tests: the sign-in and
    // Access Code the host stored go with it.
    ~ProcessQuitTest() override {
        std::system("secret-tool clear server com.korvalinth.native.auth; "
                    "secret-tool clear server com.korvalinth.native.identity");
    }

    fs::path root() const { return fs::path(folder.path().toStdString()); }
    fs::path incoming() const { return root() / "downloads" / "Korvalinth Incoming"; }

    // Today's log file (the only one a run of a test writes).
    std::optional<fs::path> logFile() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root() / "state" / "korvalinthNative", error))
            if (entry.path().filename().string().starts_with("app-")) return entry.path();
        return std::nullopt;
    }
    std::string log() const {
        auto file = logFile();
        return file ? readAll(*file) : std::string();
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        return testing::pumpUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }
    std::string lastLoggedLine() const {
        std::istringstream lines(log());
        std::string line, last;
        while (std::getline(lines, line))
            if (!line.empty()) last = line;
        return last;
    }
    std::vector<std::string> partFiles() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(incoming(), error))
            if (entry.path().extension() == ".part") names.push_back(entry.path().filename().string());
        return names;
    }

    // SIGTERM: the host ends with status 0 in time, leaving no part file and
    // the quit's last line last in the day's file.
    void expectOrderlyEndOnSigterm(testing::ChildProcess& host) {
        host.sendSignal(SIGTERM);
        const auto status = host.waitForExit(quitLimit);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
        EXPECT_EQ(partFiles(), std::vector<std::string>{});
        EXPECT_TRUE(lastLoggedLine().ends_with("[INFO] [general] " + lastLogLine)) << lastLoggedLine();
    }

    QTemporaryDir folder;
};

TEST_F(ProcessQuitTest, SigtermWhileIdleEndsInOrder) {
    testing::ChildProcess host({KORVALINTH_BINARY_DIR "/app/korvalinth"}, false);
    ASSERT_TRUE(waitForLog("IdentityCoordinator.bootstrap")) << log();
    expectOrderlyEndOnSigterm(host);
    EXPECT_NE(log().find("received SIGTERM"), std::string::npos);
}

TEST_F(ProcessQuitTest, ASecondSignalDuringASlowQuitEndsTheProcessAtOnce) {
    runtime::Runtime runtime;
    TestHost host(runtime, {"http://127.0.0.1:9/", "--slow-quit"});
    ASSERT_TRUE(waitForLog("AppEnvironment.start")) << log();
    host.process->sendSignal(SIGTERM);
    ASSERT_TRUE(testing::pumpUntil([&] { return host.reported("quitting") != nullptr; }, 5s));
    EXPECT_FALSE(host.process->waitForExit(300ms)) << "the slow quit ended by itself";
    host.process->sendSignal(SIGINT);
    const auto status = host.process->waitForExit(1s);
    EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe(status);
}

TEST_F(ProcessQuitTest, PartFilesLeftByACrashGoAtTheNextStartAndUserFilesStay) {
    const std::string id = "0b8f3c2e-5d1a-4c7e-9f60-1a2b3c4d5e6f";
    const std::string ours = ".report.pdf." + id + ".part";
    const std::vector<std::string> users{
        "report.pdf.part",  ".report.pdf.part", "report.pdf." + id + ".part", ".report.pdf." + id + ".part.txt",
        ".report.pdf.0b8f3c2e.part", ".report.pdf." + id + ".Part"};
    writeFile(incoming() / ours, "left by a crash");
    for (const auto& name : users) writeFile(incoming() / name, "the user's " + name);
    // Written an hour ago, before this start.
    const auto anHourAgo = fs::file_time_type::clock::now() - 1h;
    for (const auto& entry : fs::directory_iterator(incoming())) fs::last_write_time(entry.path(), anHourAgo);

    testing::ChildProcess host({KORVALINTH_BINARY_DIR "/app/korvalinth"}, false);
    ASSERT_TRUE(waitForLog("removed part files of an earlier run: 1")) << log();
    EXPECT_FALSE(fs::exists(incoming() / ours));
    for (const auto& name : users) EXPECT_EQ(readAll(incoming() / name), "the user's " + name) << name;
    host.sendSignal(SIGTERM);
    const auto status = host.waitForExit(quitLimit);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
}

TEST_F(ProcessQuitTest, SigtermWhileAFileComesInFromTheBrowserEndsInOrder) {
    testing::NodeServer console("console-server.js");
    testing::NodeServer signalling("signalling-server.js", {"--test-control"});
    ASSERT_EQ(::setenv("KORVALINTH_CONSOLE_URL", console.url().c_str(), 1), 0);
    // The stand-in browser does the login; its callback reaches the host
    // through the installed scheme handler.
    const auto path = std::string(KORVALINTH_SOURCE_DIR "/tests/account/browser:") + std::getenv("PATH");
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    ASSERT_EQ(std::system(KORVALINTH_SOURCE_DIR "/tools/install-scheme-handler " KORVALINTH_BINARY_DIR "/app/korvalinth"), 0);
    const auto outgoing = root() / "big.bin";
    writeFile(outgoing, "");
    fs::resize_file(outgoing, 128 << 20);

    runtime::Runtime runtime;
    TestHost host(runtime, {signalling.url()});
    ASSERT_TRUE(testing::pumpUntil([&] { return host.reported("deviceId") != nullptr; }, 60s)) << log();
    const auto deviceId = json::value_to<std::string>(*host.reported("deviceId"));
    const auto accessCode = json::value_to<std::string>(*host.reported("accessCode"));
    ASSERT_TRUE(testing::pumpUntil([&] { return testing::deviceOnline(signalling.port(), deviceId); }, 30s));

    {
        testing::WholeRoadController controller(
            runtime, {{"url", signalling.url() + "/controller"}, {"deviceId", deviceId}, {"accessCode", accessCode}});
        // Linked once the file channel's hellos have crossed; the picture is not needed here.
        const auto hellos = controller.waitFor("hellos", 60s);
        ASSERT_TRUE(hellos && hellos->at("file").as_bool()) << json::serialize(json::value_from(controller.events()));
        controller.command({{"cmd", "sendFile"}, {"path", outgoing.string()}}, 0ms);
        // The first progress report comes after the first mebibyte.
        ASSERT_TRUE(testing::pumpUntil(
            [&] {
                const auto* received = host.reported("receiving");
                return received && received->as_int64() > 0;
            },
            60s))
            << log();
        ASSERT_EQ(partFiles().size(), 1u);

        expectOrderlyEndOnSigterm(*host.process);
        EXPECT_FALSE(fs::exists(incoming() / "big.bin")) << "the file came in whole before the quit";
        EXPECT_NE(log().find("rtc teardown room="), std::string::npos);
    }
    ::unsetenv("KORVALINTH_CONSOLE_URL");
}

}  // namespace
}  // namespace korvalinth
