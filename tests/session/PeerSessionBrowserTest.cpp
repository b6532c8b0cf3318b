// The WebRTC layer against a real browser: headless Chromium offers, a
// PeerSession answers with the display of the test environment's Xvfb, and
// candidates, video and data-channel messages go both ways.

#include "platform/runtime/Timing.h"
#include "support/BrowserHost.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>

namespace korvalinth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using webrtc::IceConnectionState;

// One run of the test. The instantiation at the end fills these by position, so the field order
// matters.
struct Scenario {
    const char* name;
    const char* codec;
    // Sent to the browser script as both "restart" and "kill", and it also makes the host wait for
    // the failed state.
    bool restartAndKill;
    const char* expectedMime;
    int stillSeconds = 0;  // > 0: nothing moves on the screen, and the session is watched this long
};

// What the host side saw, filled from the WebRTC thread and the tasks.
struct HostRecord {
    std::mutex mutex;
    // Keyed by channel label, as each channel opens; the data callback looks up its reply path
    // here.
    std::map<std::string, webrtc::DataChannelSink> sinks;
    std::vector<std::pair<std::string, bool>> data;  // label, isBinary
    std::vector<IceConnectionState> iceStates;
    std::uint64_t maxBuffered = 0;
    // Atomic because the test body reads it without taking the mutex.
    std::atomic<bool> burstSent{false};

    // Tells whether the state was ever reported, not whether it is the current one. It locks the
    // mutex itself, so calling it with the mutex held would deadlock.
    bool sawIce(IceConnectionState state) {
        std::lock_guard lock(mutex);
        return std::find(iceStates.begin(), iceStates.end(), state) != iceStates.end();
    }
};

class PeerSessionBrowserTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        // The still scenario starts no pattern, so the screen has nothing of ours that moves.
        // Otherwise the fixture owns the process for the length of the test.
        if (GetParam().stillSeconds > 0) return;
        // Something moving on the screen, as a real desktop has.
        pattern_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                                     "video/x-raw,width=640,height=480,framerate=30/1", "!", "ximagesink"},
            false);
    }

    runtime::Runtime runtime_;
    std::unique_ptr<testing::ChildProcess> pattern_;
};

TEST_P(PeerSessionBrowserTest, AnswersTheBrowserAndCarriesVideoAndMessages) {
    const auto& scenario = GetParam();
    json::object options{{"codec", scenario.codec},
                         {"restart", scenario.restartAndKill},
                         {"kill", scenario.restartAndKill},
                         {"stillMs", scenario.stillSeconds * 1000}};
    testing::ChildProcess browser({"node", KORVALINTH_SOURCE_DIR "/tests/e2e/webrtc-controller.mjs", json::serialize(options)});
    HostRecord host;
    std::map<std::string, json::object> reports;

    PeerSession::Callbacks callbacks;
    callbacks.onIceState = [&host](IceConnectionState state) -> awaitable<void> {
        std::lock_guard lock(host.mutex);
        host.iceStates.push_back(state);
        co_return;
    };
    callbacks.onChannelOpened = [&host](const std::string& label, webrtc::DataChannelSink sink) {
        sink.send("hello:" + label, false);
        std::lock_guard lock(host.mutex);
        host.sinks[label] = sink;
    };
    callbacks.onChannelData = [&host](const std::string& label, const std::string& bytes, bool isBinary) {
        webrtc::DataChannelSink sink;
        {
            std::lock_guard lock(host.mutex);
            host.data.emplace_back(label, isBinary);
            sink = host.sinks[label];
        }
        if (!sink.send) return;
        if (label == "file" && !isBinary && bytes == "burst") {
            std::string chunk(65536, 'b');
            std::uint64_t most = 0;
            for (int i = 0; i < 48; ++i) {
                sink.send(chunk, true);
                most = std::max(most, sink.bufferedAmount());
            }
            std::lock_guard lock(host.mutex);
            host.maxBuffered = most;
            host.burstSent = true;
            return;
        }
        sink.send(bytes, isBinary);
    };

    std::shared_ptr<PeerSession> session;
    std::chrono::steady_clock::time_point killedAt, failedAt;
    testing::runOnMain(
        runtime_,
        [&]() -> awaitable<void> {
            co_await testing::serveBrowser(browser, runtime_.pool(), callbacks, session,
                                           [&](const std::string& type, const json::object& message) {
                                               if (type == "killing") killedAt = std::chrono::steady_clock::now();
                                               reports[type] = message;
                                           });
            if (scenario.restartAndKill) {
                // The browser is gone without a word: the host must see it fail.
                while (!host.sawIce(IceConnectionState::failed) && std::chrono::steady_clock::now() - killedAt < 30s)
                    co_await runtime::sleepFor(200ms);
                failedAt = std::chrono::steady_clock::now();
            }
            if (session) co_await session->close();
        },
        100s + std::chrono::seconds(scenario.stillSeconds));

    for (const auto& [type, report] : reports) std::cerr << "browser report: " << json::serialize(report) << '\n';
    ASSERT_TRUE(reports.count("connected") && reports["connected"].at("ok").as_bool()) << "never connected";
    EXPECT_TRUE(host.sawIce(IceConnectionState::checking));
    EXPECT_TRUE(host.sawIce(IceConnectionState::connected));

    auto& messages = reports["messages"];
    EXPECT_TRUE(messages.at("greeted").as_bool()) << "host greetings missing";
    EXPECT_TRUE(messages.at("echoed").as_bool()) << "text and 69636-byte frames not echoed";
    EXPECT_TRUE(messages.at("burst").as_bool()) << "burst incomplete: " << json::serialize(messages);
    EXPECT_TRUE(host.burstSent);
    EXPECT_GT(host.maxBuffered, 65536u) << "buffered amount never rose";
    EXPECT_EQ(host.sinks["file"].bufferedAmount(), 0u) << "buffered amount never fell";
    {
        std::lock_guard lock(host.mutex);
        auto seen = [&](const std::string& label, bool binary) {
            return std::count(host.data.begin(), host.data.end(), std::make_pair(label, binary)) > 0;
        };
        EXPECT_TRUE(seen("control", false));
        EXPECT_TRUE(seen("file", true));
        EXPECT_TRUE(seen("file", false));
        EXPECT_FALSE(seen("extra", false)) << "a message on an unknown channel reached the session";
        EXPECT_EQ(host.sinks.size(), 4u) << "each channel is reported open once";
    }

    auto& video = reports["video"];
    EXPECT_TRUE(video.at("ready").as_bool());
    EXPECT_EQ(json::value_to<std::string>(video.at("codec")), scenario.expectedMime);
    EXPECT_EQ(video.at("width").to_number<int>(), 1920);
    EXPECT_EQ(video.at("height").to_number<int>(), 1080);
    if (scenario.stillSeconds == 0) {
        EXPECT_GE(video.at("fps").to_number<double>(), 27.0) << json::serialize(video);
    }

    if (scenario.stillSeconds > 0) {
        // An unchanged screen sends only what keeps the stream alive, and that
        // is enough for both sides.
        auto& still = reports["still"];
        ASSERT_TRUE(still.contains("stayedConnected")) << "no report of the still screen";
        EXPECT_TRUE(still.at("stayedConnected").as_bool()) << json::serialize(still);
        EXPECT_GE(still.at("frames").to_number<int>(), scenario.stillSeconds) << json::serialize(still);
        EXPECT_LE(still.at("frames").to_number<int>(), 5 * scenario.stillSeconds) << "a still screen is not sent at the full rate";
        EXPECT_FALSE(host.sawIce(IceConnectionState::failed));
        EXPECT_FALSE(host.sawIce(IceConnectionState::disconnected));
    }

    if (scenario.restartAndKill) {
        auto& restart = reports["restart"];
        EXPECT_TRUE(restart.at("stalled").as_bool()) << "cutting the path did not stop the video";
        EXPECT_TRUE(restart.at("videoBack").as_bool()) << "video did not come back after the ICE restart";
        EXPECT_TRUE(restart.at("controlBack").as_bool()) << "control channel did not come back after the ICE restart";
        EXPECT_TRUE(host.sawIce(IceConnectionState::failed)) << "killed browser not reported within 30 s";
        std::cerr << "killed browser reported failed after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(failedAt - killedAt).count() << " ms\n";
    }
}

// The name becomes the last part of the test's name, so it must be unique and hold only letters,
// digits and underscores. Scenarios that leave out the last value get 0 still seconds and
// therefore the moving pattern.
INSTANTIATE_TEST_SUITE_P(Browser, PeerSessionBrowserTest,
                         ::testing::Values(Scenario{"H264WithIceRestartAndKilledBrowser", "h264", true, "video/H264"},
                                           Scenario{"Vp8", "vp8", false, "video/VP8"},
                                           Scenario{"H264StillScreenForAMinute", "h264", false, "video/H264", 62}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalinth
