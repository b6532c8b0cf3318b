// The WebRTC layer against a real browser: headless Chromium offers, a
// PeerSession answers with the display of the test environment's Xvfb, and
// candidates, video and data-channel messages go both ways.

#include "platform/capture/X11DisplayCapture.h"
#include "platform/runtime/Timing.h"
#include "session/PeerConnectionFactory.h"
#include "session/PeerSession.h"
#include "support/ChildProcess.h"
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

struct Scenario {
    const char* name;
    const char* codec;
    bool restartAndKill;
    const char* expectedMime;
};

// What the host side saw, filled from the WebRTC thread and the tasks.
struct HostRecord {
    std::mutex mutex;
    std::map<std::string, webrtc::DataChannelSink> sinks;
    std::vector<std::pair<std::string, bool>> data;  // label, isBinary
    std::vector<IceConnectionState> iceStates;
    std::uint64_t maxBuffered = 0;
    std::atomic<bool> burstSent{false};

    bool sawIce(IceConnectionState state) {
        std::lock_guard lock(mutex);
        return std::find(iceStates.begin(), iceStates.end(), state) != iceStates.end();
    }
};

class PeerSessionBrowserTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        // Something moving on the screen, as a real desktop has.
        pattern_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                                     "video/x-raw,width=640,height=480,framerate=30/1", "!", "ximagesink"},
            false);
    }

    runtime::Runtime runtime_;
    std::unique_ptr<testing::ChildProcess> pattern_;
};

std::string candidateLine(const webrtc::IceCandidate& candidate) {
    json::object message{{"type", "candidate"}, {"candidate", candidate.candidate}};
    if (candidate.sdpMid) message["sdpMid"] = *candidate.sdpMid;
    message["sdpMLineIndex"] = candidate.sdpMLineIndex.value_or(0);
    return json::serialize(message);
}

webrtc::IceCandidate candidateFrom(const json::object& message) {
    webrtc::IceCandidate candidate{json::value_to<std::string>(message.at("candidate")), std::nullopt, std::nullopt};
    if (auto* mid = message.if_contains("sdpMid"); mid && mid->is_string()) candidate.sdpMid = json::value_to<std::string>(*mid);
    if (auto* index = message.if_contains("sdpMLineIndex"); index && index->is_int64())
        candidate.sdpMLineIndex = std::int32_t(index->as_int64());
    return candidate;
}

TEST_P(PeerSessionBrowserTest, AnswersTheBrowserAndCarriesVideoAndMessages) {
    const auto& scenario = GetParam();
    json::object options{{"codec", scenario.codec}, {"restart", scenario.restartAndKill}, {"kill", scenario.restartAndKill}};
    testing::ChildProcess browser({"node", KORVALINTH_SOURCE_DIR "/tests/e2e/webrtc-controller.mjs", json::serialize(options)});
    HostRecord host;
    std::map<std::string, json::object> reports;

    PeerSession::Callbacks callbacks;
    callbacks.onLocalCandidate = [&browser](webrtc::IceCandidate candidate) -> awaitable<void> {
        browser.writeLine(candidateLine(candidate));
        co_return;
    };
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
            while (auto line = co_await browser.lines().next()) {
                auto message = json::parse(*line).as_object();
                auto type = json::value_to<std::string>(message.at("type"));
                if (type == "offer") {
                    webrtc::SessionDescription offer{webrtc::SessionDescription::Type::offer,
                                                     json::value_to<std::string>(message.at("sdp"))};
                    if (!session) {
                        auto connection = PeerConnectionFactory::shared().makePeerConnection(
                            PeerConnectionFactory::makeConfiguration({}));
                        EXPECT_NE(connection, nullptr);
                        if (!connection) co_return;
                        auto capture = std::make_unique<ScreenCapture>(connection->videoSource(),
                                                                       std::make_shared<capture::X11DisplayCapturer>());
                        session = PeerSession::make(connection, std::move(capture), callbacks, runtime_.pool());
                        co_await session->setRemoteDescription(offer);
                        co_await session->screenCapture().start(2560, 1440, 30);
                        auto answer = co_await session->createAnswer(webrtc::MediaConstraints());
                        browser.writeLine(json::serialize(json::object{{"type", "answer"}, {"sdp", answer.sdp}}));
                        co_await session->setLocalDescription(answer);
                    } else {
                        co_await session->setRemoteDescription(offer);
                        auto answer = co_await session->createAnswer(webrtc::MediaConstraints());
                        co_await session->setLocalDescription(answer);
                        browser.writeLine(json::serialize(json::object{{"type", "answer"}, {"sdp", answer.sdp}}));
                    }
                } else if (type == "candidate") {
                    co_await session->addIceCandidate(candidateFrom(message));
                } else {
                    if (type == "killing") killedAt = std::chrono::steady_clock::now();
                    reports[type] = message;
                }
            }
            if (scenario.restartAndKill) {
                // The browser is gone without a word: the host must see it fail.
                while (!host.sawIce(IceConnectionState::failed) && std::chrono::steady_clock::now() - killedAt < 30s)
                    co_await runtime::sleepFor(200ms);
                failedAt = std::chrono::steady_clock::now();
            }
            if (session) co_await session->close();
        },
        100s);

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
    EXPECT_GE(video.at("fps").to_number<double>(), 27.0) << json::serialize(video);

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

INSTANTIATE_TEST_SUITE_P(Browser, PeerSessionBrowserTest,
                         ::testing::Values(Scenario{"H264WithIceRestartAndKilledBrowser", "h264", true, "video/H264"},
                                           Scenario{"Vp8", "vp8", false, "video/VP8"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalinth
