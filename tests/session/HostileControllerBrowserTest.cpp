// The control channel against a hostile browser controller: headless Chromium
// sends what a broken or hostile controller would (tests/e2e/hostile-controller.mjs),
// a PeerSession answers and hands "control" to a RemoteControl on a recording
// injector, and the host's log and memory are measured.

#include "core/logging/LogStore.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/DisplayLayout.h"
#include "platform/input/RecordingInjector.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/Timing.h"
#include "platform/webrtc/GstPeerConnection.h"
#include "session/control/RemoteControl.h"
#include "support/BrowserHost.h"
#include "support/LoggedLines.h"
#include "support/ProcessUsage.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace korvalinth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// This process logs into a folder of its own (set before the shared log store
// is made), so that the log file measured holds only this test's lines.
const fs::path kLogHome = [] {
    auto home = fs::temp_directory_path() / ("hostile-controller-state-" + std::to_string(::getpid()));
    ::setenv("XDG_STATE_HOME", home.c_str(), 1);
    return home;
}();

std::uint64_t logFileBytes() {
    LogStore::shared().waitForFileWrites();
    std::error_code error;
    auto size = fs::file_size(LogStore::shared().currentLogFileURL(), error);
    return error ? 0 : size;
}

void drainMainThread() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

std::string moveEvent(int x, int y) { return "move " + std::to_string(x) + "," + std::to_string(y); }

class HostileControllerBrowserTest : public ::testing::Test {
protected:
    using OnReport = std::function<void(const std::string& type, const json::object& report, testing::ChildProcess& browser)>;

    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(kLogHome, ignored);
    }

    // Serves one controller with `options` until it ends; `afterwards` runs on
    // the main thread once the controller has gone.
    void serve(const json::object& options, OnReport onReport, std::function<void()> afterwards = {}) {
        control_.resetPeerState(true);
        testing::ChildProcess browser(
            {"node", KORVALINTH_SOURCE_DIR "/tests/e2e/hostile-controller.mjs", json::serialize(options)});
        PeerSession::Callbacks callbacks;
        callbacks.onChannelOpened = [this](const std::string& label, webrtc::DataChannelSink sink) {
            if (label == "control") control_.attachSender(std::move(sink));
        };
        callbacks.onChannelData = [this](const std::string& label, const std::string& bytes, bool) {
            if (label == "control" || label == "cursor") control_.handleControlMessage(bytes, label == "cursor");
        };
        std::shared_ptr<PeerSession> session;
        testing::runOnMain(
            runtime_,
            [&]() -> awaitable<void> {
                co_await testing::serveBrowser(
                    browser, runtime_.pool(), callbacks, session,
                    [&](const std::string& type, const json::object& report) {
                        if (type != "waiting") std::cerr << "browser report: " << json::serialize(report) << '\n';
                        for (auto& event : injector_.takeEvents()) events_.push_back(std::move(event));
                        onReport(type, report, browser);
                    },
                    testing::VideoSize{1280, 720, 15});
                if (session) co_await session->close();
                co_await runtime::sleepFor(500ms);  // the last log lines reach the store
                if (afterwards) afterwards();
            },
            150s);
        drainMainThread();
    }

    bool sawEvent(const std::string& event) const {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

    runtime::Runtime runtime_;
    input::RecordingInjector injector_;
    display::FixedDisplayLayout layout_{{{0, 0, 1920, 1080}}};
    clipboard::MemoryClipboard clipboard_;
    session::RemoteControl control_{AppLogger::shared(), injector_, layout_, clipboard_};
    std::vector<std::string> events_;  // the injector's, in order
};

TEST_F(HostileControllerBrowserTest, EveryMessageAfterATextWithNulCharactersIsHandled) {
    std::vector<std::string> expected;
    for (int seq = 1; seq <= 20; ++seq) expected.push_back(moveEvent(100 + seq, 200));
    bool sent = false;
    LogStore::shared().clear();
    serve({{"phase", "sequence"}}, [&](const std::string& type, const json::object&, testing::ChildProcess& browser) {
        if (type == "sequence") sent = true;
        if (type == "waiting" && events_.size() >= expected.size()) browser.writeLine(R"({"type":"done"})");
    });
    ASSERT_TRUE(sent) << "the controller never connected";
    EXPECT_EQ(events_, expected) << "a move after the NUL text and the binary message was held back or lost";
    EXPECT_EQ(testing::loggedTimes("control: invalid payload"), 2)
        << "the text and the binary message reach the control protocol as two messages";
}

TEST_F(HostileControllerBrowserTest, AFloodOfLargeAndBrokenMessagesLeavesTheLogAndMemoryBounded) {
    std::uint64_t residentBefore = 0, residentPeak = 0, fileBefore = 0, fileAfter = 0, storeBytes = 0;
    json::object flood;
    const auto finalMove = moveEvent(1500, 900);
    LogStore::shared().clear();
    serve(
        {{"phase", "flood"}, {"floodMessages", 600}},
        [&](const std::string& type, const json::object& report, testing::ChildProcess& browser) {
            if (type == "connected") {
                fileBefore = logFileBytes();
                residentBefore = testing::ProcessUsage::now().residentBytes;
                testing::ProcessUsage::restartResidentPeak();
                browser.writeLine(R"({"type":"flood"})");
            }
            if (type == "flood") flood = report;
            if (type == "waiting" && sawEvent(finalMove)) browser.writeLine(R"({"type":"done"})");
        },
        [&] {
            residentPeak = testing::ProcessUsage::residentPeakBytes();
            fileAfter = logFileBytes();
            for (const auto& entry : LogStore::shared().entries()) storeBytes += entry.message.size();
        });

    ASSERT_FALSE(flood.empty()) << "the flood was never sent";
    // Chromium keeps to the size the host advertises: a larger message, or one
    // never completed, cannot come from it (the joiner's tests and the
    // webrtcbin controller's cover those).
    EXPECT_EQ(flood.at("maxMessageSize").to_number<int>(), webrtc::kMaxMessageSize);
    EXPECT_FALSE(flood.at("refusedOversize").as_string().empty());
    EXPECT_EQ(flood.at("messageBytes").to_number<int>(), webrtc::kMaxMessageSize);
    EXPECT_TRUE(flood.at("drained").as_bool());
    EXPECT_TRUE(sawEvent(finalMove)) << "the move after the flood was not handled";

    const auto sentBytes = flood.at("bytes").to_number<std::uint64_t>();
    std::cerr << "flood: " << sentBytes << " bytes in " << flood.at("seconds").to_number<double>()
              << " s; log file +" << fileAfter - fileBefore << " bytes, log store " << storeBytes
              << " bytes, resident memory " << residentBefore / 1048576 << " MiB, at most " << residentPeak / 1048576
              << " MiB during the session\n";
    ASSERT_GE(sentBytes, 150u * 1024 * 1024);
    // Each line of the flood that is logged at all is cut to a few hundred
    // bytes and a few a minute of a kind get through: well under 1 MiB each.
    EXPECT_LT(fileAfter - fileBefore, 1u << 20);
    EXPECT_LT(storeBytes, 1u << 20);
    // The host holds at most a message or two of the flood at a time; 64 MiB
    // leaves room for the allocator and the video, not for the 150 MiB sent.
    // The peak is the kernel's from the link's start to the session's end.
    EXPECT_LT(residentPeak, residentBefore + (64u << 20));

    EXPECT_EQ(testing::loggedTimes("control: invalid payload"), int(runtime::LogRateLimit::defaultBurst) - 1);
    EXPECT_EQ(testing::loggedTimesStartingWith("control: invalid payload (more like this are not logged"), 1);
    for (const auto& entry : LogStore::shared().entries()) EXPECT_EQ(entry.message.find('\n'), std::string::npos);
    std::ifstream file(LogStore::shared().currentLogFileURL());
    for (std::string line; std::getline(file, line);) EXPECT_FALSE(line.starts_with("2026-01-01 00:00:00.000")) << line;
}

}  // namespace
}  // namespace korvalinth
