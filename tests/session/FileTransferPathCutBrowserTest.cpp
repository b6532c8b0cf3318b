// The network path between the host and a browser controller cut while a file
// moves: every UDP datagram of the test namespace (WebRTC's ICE, DTLS, SCTP and
// RTP) dropped with nftables. A short cut stalls a transfer each way, and each
// then completes whole on the same connection. A cut longer than the
// connection survives ends the session (the host's liveness watch reports the
// failure and the session's transfer ends, as the composition root does),
// leaves nothing partial behind, and once the path is back a new session's
// transfers work.

#include "session/filetransfer/FileTransferCoordinator.h"

#include "FileTransferTestSupport.h"
#include "platform/runtime/Timing.h"
#include "session/PeerSession.h"
#include "support/BrowserHost.h"
#include "support/ChildProcess.h"
#include "support/CutPath.h"
#include "support/RunOnMain.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
using namespace korvalinth::testing;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Progress = FileTransferState::Progress;

// Runs real transfers between a browser process and the host's coordinator while a coroutine on
// the main thread watches the byte counts and cuts the network partway through. The fixture's run
// helper starts the browser, serves its session, runs that coroutine beside it and returns the
// browser's report, which the tests compare with the host's screen state, the saved files and the
// recorded connection states. One coordinator serves successive sessions, being reset after each
// and attached to the next one's channel. Host events are timed on the steady clock, browser
// events in epoch milliseconds.
constexpr std::int64_t largeFile = 48 << 20;
// Has to stay below what the connection survives, because the short-cut test also expects that the
// host never reports a failed connection.
constexpr auto shortCut = 4s;

// Wall-clock time, because the browser stamps its events in its own process and a steady clock has
// no epoch shared between the two.
std::int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Negative when `to` is the earlier one, so in the printed timelines a state change 1500 ms before
// the cut shows as -1500.
std::int64_t msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bj::object transfer(const char* direction, std::int64_t size) { return {{"direction", direction}, {"size", size}}; }

// What one short cut did to a running transfer.
struct Stall {
    std::int64_t cutAt = 0;  // epoch ms
    // The same moment as cutAt on the steady clock, for use with the host's own time stamps.
    Clock::time_point cutClock;
    std::int64_t transferredAtCut = 0;
    std::int64_t movedDuringCut = 0;  // bytes the host counted after the cut
    std::int64_t stalledMs = 0;       // from the last progress before the restore to the first after it
    std::int64_t restoreToProgressMs = 0;
};

class FileTransferPathCutBrowserTest : public ::testing::Test {
protected:
    using During = std::function<awaitable<void>(std::shared_ptr<PeerSession>&)>;

    // Runs a browser controller with `transfers` until it ends, `during` beside it
    // on the main thread; returns the controller's report.
    bj::object runController(bj::array transfers, std::chrono::milliseconds stepLimit, During during) {
        // Cleared on each run because a test may start several browsers. An old report would
        // otherwise pass for the new one, and a coroutine that waits for report_ to be set would
        // stop waiting at once.
        report_.reset();
        sentSha256_.clear();
        ChildProcess browser({"node", KORVALINTH_SOURCE_DIR "/tests/e2e/file-controller.mjs",
                              bj::serialize(bj::object{{"transfers", transfers}, {"stepMs", stepLimit.count()}})});
        PeerSession::Callbacks callbacks;
        callbacks.onIceState = [this](webrtc::IceConnectionState ice) -> awaitable<void> {
            // The list is also read by the test's coroutine and printing helpers, so each access
            // to it takes this lock.
            std::lock_guard lock(iceLock_);
            hostIce_.emplace_back(ice, Clock::now());
            co_return;
        };
        callbacks.onChannelOpened = [this](const std::string& label, webrtc::DataChannelSink sink) {
            if (label == "file") coordinator_->attachSink(std::move(sink));
        };
        callbacks.onChannelData = [this](const std::string& label, const std::string& bytes, bool isBinary) {
            if (label == "file") coordinator_->handleChannelMessage(bytes, isBinary);
        };
        auto onReport = [this](const std::string& type, const bj::object& message) {
            // The browser asks for a download by size and seed. The host builds the file from them
            // and stores its checksum under the seed before it sends, so the browser's result can
            // be checked later without the file.
            if (type == "send-request") {
                const auto size = static_cast<std::size_t>(message.at("size").as_int64());
                const auto seed = message.at("seed").as_int64();
                const auto path = outbox_.path() / ("down-" + std::to_string(seed) + ".bin");
                const auto bytes = patternBytes(size, static_cast<unsigned>(seed));
                writeFile(path, bytes);
                sentSha256_[seed] = sha256Hex(bytes);
                coordinator_->sendFile(path);
            } else if (type == "files") {
                report_ = message;
            }
        };
        std::shared_ptr<PeerSession> session;
        runOnMain(
            runtime_,
            [&]() -> awaitable<void> {
                // The joined wait ends when both sides have finished. If either throws, the other
                // is cancelled and the exception leaves the coroutine, so a failed cut does not
                // leave the browser being served. `session` is passed by reference because it is
                // filled in only while serving.
                co_await (serveBrowser(browser, runtime_.pool(), callbacks, session, onReport, {1280, 720, 15}) &&
                          during(session));
                coordinator_->reset();
                // The pointer is empty when the coroutine beside the browser has already taken the
                // session and closed it.
                if (session) co_await session->close();
            },
            240s);
        // A missing report takes the same form as a failure the browser reports itself, so one
        // check for "error" in the tests covers both.
        if (!report_) return bj::object{{"error", "the controller gave no report"}};
        std::cerr << "browser report: " << bj::serialize(*report_) << '\n';
        return *report_;
    }

    // Waits (bounded) until `progress` shows a quarter of a transfer through,
    // cuts the path for `shortCut`, restores it and waits for the transfer to
    // move again.
    awaitable<Stall> cutMidway(std::function<std::optional<Progress>()> progress) {
        co_await quarterThrough(progress);
        // Bytes counted so far, -1 once the transfer has ended.
        auto transferred = [&progress]() -> std::int64_t {
            auto now = progress();
            return now ? now->transferred : -1;
        };
        Stall stall;
        CutPath cut({"meta l4proto udp drop"});
        if (!cut.isCut()) throw std::runtime_error("the path could not be cut");
        // Both clocks are read right after the cut is in place, so that host and browser events
        // can be timed from the same moment.
        const auto cutAt = stall.cutClock = Clock::now();
        stall.cutAt = epochMs();
        stall.transferredAtCut = transferred();
        auto last = stall.transferredAtCut;
        // Starts at the cut, so if no byte is counted while the path is dark, the stall is
        // measured from the cut itself.
        auto lastChangeAt = cutAt;
        // The host's count may still rise shortly after the cut, so the last change is tracked by
        // sampling every 10 ms. With a last change at 300 ms, the restore at 4000 ms and new
        // progress at 4500 ms, the stall is 4200 ms and the time from restore to progress is 500
        // ms.
        while (Clock::now() < cutAt + shortCut) {
            co_await runtime::sleepFor(10ms);
            if (auto now = transferred(); now != last) {
                last = now;
                lastChangeAt = Clock::now();
            }
        }
        cut.restore();
        const auto restoredAt = Clock::now();
        stall.movedDuringCut = last - stall.transferredAtCut;
        // Any change ends the wait, including the switch to -1 when the transfer finishes between
        // two samples.
        while (transferred() == last) {
            if (Clock::now() > restoredAt + 60s) throw std::runtime_error("the transfer did not move after the restore");
            co_await runtime::sleepFor(10ms);
        }
        const auto movedAt = Clock::now();
        stall.stalledMs = msBetween(lastChangeAt, movedAt);
        stall.restoreToProgressMs = msBetween(restoredAt, movedAt);
        co_return stall;
    }

    // Progress without a value means the transfer has not started, and the wait simply goes on.
    // For the 48 MiB file a quarter is 12582912 bytes, which leaves most of it still to move when
    // the cut comes. The callable is taken by value, so the coroutine keeps its own copy while
    // suspended.
    static awaitable<void> quarterThrough(std::function<std::optional<Progress>()> progress) {
        for (const auto deadline = Clock::now() + 60s;;) {
            if (auto now = progress(); now && now->transferred >= now->total / 4) co_return;
            if (Clock::now() > deadline) throw std::runtime_error("the transfer did not get a quarter through");
            co_await runtime::sleepFor(10ms);
        }
    }

    std::optional<Clock::time_point> hostFailedAt() {
        std::lock_guard lock(iceLock_);
        // Gives the time of the first failure in the list, so states reported after it do not
        // shift the measurement.
        for (const auto& [ice, at] : hostIce_)
            if (ice == webrtc::IceConnectionState::failed) return at;
        return std::nullopt;
    }

    // The ICE states the host's session reported, timed from `cutAt`.
    void printHostStates(Clock::time_point cutAt) {
        // Indexed by the numeric value of the state, so the names must stay in the order of the
        // enumeration.
        static constexpr const char* names[] = {"new", "checking", "connected", "completed", "failed", "disconnected",
                                                "closed"};
        std::lock_guard lock(iceLock_);
        for (const auto& [ice, at] : hostIce_)
            std::cerr << "  host at " << msBetween(cutAt, at) << " ms after the cut: ice " << names[webrtc::number(ice)]
                      << '\n';
    }

    // The browser's state changes, timed from `cutAt` (epoch ms).
    static void printStates(const bj::object& report, std::int64_t cutAt) {
        // The list of states is optional here, as this only prints diagnostics.
        if (!report.contains("states")) return;
        for (const auto& change : report.at("states").as_array()) {
            const auto& state = change.as_object();
            std::cerr << "  browser at " << state.at("at").as_int64() - cutAt << " ms after the cut: " << state.at("what")
                      << " connection=" << state.at("connection") << " ice=" << state.at("ice")
                      << " channel=" << state.at("channel") << '\n';
        }
    }

    // Compares three checksums of one file: what the browser sent, what the host reported and what
    // is on disk now. Reading the file back catches damage that the host's own answer would not
    // show.
    void expectUploadSaved(const bj::object& result, const std::string& name) {
        EXPECT_EQ(result.at("answer").as_string(), "file:complete") << bj::serialize(result);
        EXPECT_EQ(result.at("savedAs").as_string(), name);
        EXPECT_EQ(result.at("hostSha256"), result.at("sha256"));
        EXPECT_EQ(sha256Hex(readFile(incoming_ / name)), result.at("sha256").as_string()) << name;
    }

    void expectDownloadWhole(const bj::object& result, std::int64_t seed) {
        EXPECT_EQ(result.at("answer").as_string(), "file:complete") << bj::serialize(result);
        EXPECT_TRUE(result.at("inOrder").as_bool());
        // The checksum in the offer and the one over the bytes received must both match the host's
        // source file. A seed that was never requested yields an empty string here, which matches
        // no real checksum.
        EXPECT_EQ(result.at("offerSha256").as_string(), sentSha256_[seed]);
        EXPECT_EQ(result.at("sha256").as_string(), sentSha256_[seed]);
    }

    void expectTransfersIdle() {
        EXPECT_FALSE(state_.hasActivity());
        EXPECT_FALSE(state_.pendingOffer());
        EXPECT_FALSE(state_.receiveProgress());
        EXPECT_FALSE(state_.sendProgress());
    }

    runtime::Runtime runtime_;
    FileTransferState state_;
    TempFolder downloads_;
    TempFolder outbox_;
    // Initialisers run in declaration order, so the runtime and the state have to stand above the
    // coordinator that is built on them. For the same reason downloads_ stands above incoming_.
    std::shared_ptr<FileTransferCoordinator> coordinator_ =
        FileTransferCoordinator::create(runtime_.pool(), state_, [this] { return downloads_.path(); });
    const std::filesystem::path incoming_ = downloads_.path() / "Korvalinth Incoming";
    std::optional<bj::object> report_;
    std::map<std::int64_t, std::string> sentSha256_;  // of the files the host sent, by seed
    std::mutex iceLock_;
    std::vector<std::pair<webrtc::IceConnectionState, Clock::time_point>> hostIce_;
};

TEST_F(FileTransferPathCutBrowserTest, AShortCutStallsATransferEachWayThatThenCompletesWhole) {
    // Plays the host's user. The signal covers changes of the pending offer, so its presence is
    // checked before accepting. The connection is made before the browser starts, so that no
    // upload offer is missed.
    QObject::connect(&state_, &FileTransferState::pendingOfferChanged, [&] {
        if (state_.pendingOffer()) coordinator_->acceptPendingOffer();
    });
    std::vector<Stall> stalls;
    const auto report = runController(
        bj::array{transfer("up", largeFile), transfer("down", largeFile)}, 120s,
        [&](std::shared_ptr<PeerSession>&) -> awaitable<void> {
            // The two cuts run one after the other. The second one's wait for a quarter of the
            // download also spans the rest of the upload, since the send progress has no value
            // until then.
            stalls.push_back(co_await cutMidway([this] { return state_.receiveProgress(); }));
            stalls.push_back(co_await cutMidway([this] { return state_.sendProgress(); }));
        });
    ASSERT_FALSE(report.contains("error")) << report.at("error");
    ASSERT_EQ(stalls.size(), 2u);
    const char* ways[] = {"browser to host", "host to browser"};
    for (std::size_t i = 0; i < stalls.size(); ++i) {
        std::cerr << ways[i] << ": cut " << shortCut.count() << " s at " << stalls[i].transferredAtCut << " bytes, "
                  << stalls[i].movedDuringCut << " bytes counted after the cut, stalled " << stalls[i].stalledMs
                  << " ms, moving again " << stalls[i].restoreToProgressMs << " ms after the restore\n";
        // The data really stopped while the path was dark.
        EXPECT_GT(stalls[i].stalledMs, std::chrono::milliseconds(shortCut).count() / 2) << ways[i];
    }
    printStates(report, stalls.front().cutAt);
    printHostStates(stalls.front().cutClock);

    const auto& results = report.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    expectUploadSaved(results[0].as_object(), "up-1.bin");
    expectDownloadWhole(results[1].as_object(), 2);
    EXPECT_EQ(folderNames(incoming_), std::vector<std::string>{"up-1.bin"});
    // The same connection carried both transfers to their end.
    EXPECT_FALSE(hostFailedAt());
    // The last recorded state decides. The browser may have passed through other states during a
    // cut as long as it came back.
    EXPECT_EQ(report.at("states").as_array().back().at("connection").as_string(), "connected");
    expectTransfersIdle();
}

// The long cut in the middle of a transfer either way: "up" is browser to host.
class LongPathCut : public FileTransferPathCutBrowserTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(EachWay, LongPathCut, ::testing::Values("up", "down"));

TEST_P(LongPathCut, EndsTheSessionWithNothingPartialLeftAndTheNextSessionWorks) {
    const std::string direction = GetParam();
    // The host's receive progress follows an upload and its send progress a download, so one test
    // body serves both parameters.
    std::function<std::optional<Progress>()> progress = [this, direction] {
        return direction == "up" ? state_.receiveProgress() : state_.sendProgress();
    };
    QObject::connect(&state_, &FileTransferState::pendingOfferChanged, [&] {
        if (state_.pendingOffer()) coordinator_->acceptPendingOffer();
    });
    std::int64_t cutAt = 0;  // epoch ms
    Clock::time_point cutClock;
    std::int64_t transferredAtCut = 0;
    // Stays empty if the host never reports a failure, which the assertion after the run turns
    // into a clear message.
    std::optional<std::int64_t> hostNoticedMs;
    std::optional<std::int64_t> idleAfterMs;
    std::vector<std::string> leftAtEnd;
    const auto report = runController(
        bj::array{transfer(direction.c_str(), largeFile)}, 60s, [&](std::shared_ptr<PeerSession>& session) -> awaitable<void> {
            co_await quarterThrough(progress);
            // No restore is called in this test: the cut belongs to this local, so the path stays
            // dark until the coroutine ends, whichever way it leaves.
            CutPath cut({"meta l4proto udp drop"});
            if (!cut.isCut()) throw std::runtime_error("the path could not be cut");
            cutClock = Clock::now();
            cutAt = epochMs();
            transferredAtCut = progress() ? progress()->transferred : -1;
            while (!hostFailedAt() && Clock::now() < cutClock + 40s) co_await runtime::sleepFor(20ms);
            // Gives up after 40 s without throwing, so the browser can still finish and its report
            // is available.
            if (!hostFailedAt()) co_return;
            hostNoticedMs = msBetween(cutClock, *hostFailedAt());
            // What the composition root does with a failed connection.
            coordinator_->reset();
            // Taking the session out of the shared pointer leaves it empty, so the cleanup at the
            // end of the run does not close it again. The coordinator is reset first, which ends
            // its transfer before the session closes.
            co_await std::exchange(session, nullptr)->close();
            // State updates are applied on the main thread, where this coroutine also runs, so it
            // must sleep between checks to let them through.
            for (const auto deadline = Clock::now() + 10s; state_.hasActivity() && Clock::now() < deadline;)
                co_await runtime::sleepFor(10ms);
            idleAfterMs = msBetween(cutClock, Clock::now());
            // Read while the path is still dark, so the result shows what the reset itself cleaned
            // up, without any help from a recovering connection.
            leftAtEnd = folderNames(incoming_);
            // The path stays dark until the browser has given up on the connection.
            for (const auto deadline = Clock::now() + 90s; !report_ && Clock::now() < deadline;)
                co_await runtime::sleepFor(20ms);
        });
    ASSERT_FALSE(report.contains("error")) << report.at("error");
    ASSERT_TRUE(hostNoticedMs) << "the host never saw the connection fail";
    std::cerr << direction << ": long cut at " << transferredAtCut << " bytes: the host saw the connection fail after "
              << *hostNoticedMs << " ms, its transfers idle after " << idleAfterMs.value_or(-1) << " ms\n";
    const auto& results = report.at("results").as_array();
    ASSERT_EQ(results.size(), 1u);
    const auto& cutTransfer = results[0].as_object();
    std::cerr << "  the browser's transfer ended " << cutTransfer.at("endedAt").as_int64() - cutAt
              << " ms after the cut with: " << cutTransfer.at("error") << '\n';
    printStates(report, cutAt);
    printHostStates(cutClock);
    // The browser's side has to fail as well; a result without an error would mean that the file
    // got through despite the cut.
    EXPECT_TRUE(cutTransfer.contains("error"));
    // Nothing of the cut transfer is left, under its name or as a part file.
    EXPECT_EQ(leftAtEnd, std::vector<std::string>{});
    EXPECT_TRUE(folderNames(incoming_).empty());
    expectTransfersIdle();

    {
        std::lock_guard lock(iceLock_);
        hostIce_.clear();
    }
    const auto restoredAt = Clock::now();
    // Uses the same coordinator with a new browser and session. The companion coroutine returns at
    // once, so the run lasts as long as the browser takes for its two 4 MiB files.
    const auto next = runController(bj::array{transfer("up", 4 << 20), transfer("down", 4 << 20)}, 60s,
                                    [](std::shared_ptr<PeerSession>&) -> awaitable<void> { co_return; });
    ASSERT_FALSE(next.contains("error")) << next.at("error");
    std::cerr << "a new session moved a file each way in " << msBetween(restoredAt, Clock::now())
              << " ms after the restore\n";
    const auto& nextResults = next.at("results").as_array();
    ASSERT_EQ(nextResults.size(), 2u);
    // The plain name is part of the proof: had the cut upload left an up-1.bin behind, this one
    // would have been saved with a number in its name.
    expectUploadSaved(nextResults[0].as_object(), "up-1.bin");
    expectDownloadWhole(nextResults[1].as_object(), 2);
    EXPECT_EQ(folderNames(incoming_), std::vector<std::string>{"up-1.bin"});
    expectTransfersIdle();
}

}  // namespace
}  // namespace korvalinth::session
