// The file protocol against a real browser: headless Chromium speaks the
// controller's side (WebCrypto SHA-256), the host's coordinator runs on a
// PeerSession's "file" channel. Files go both ways; a wrong checksum, a
// decline and a cancel from either side end cleanly.

#include "session/filetransfer/FileTransferCoordinator.h"

#include "BrowserFileHost.h"
#include "platform/capture/X11DisplayCapture.h"
#include "platform/runtime/Timing.h"
#include "session/PeerConnectionFactory.h"
#include "session/PeerSession.h"
#include "support/ChildProcess.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <iostream>

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
using namespace korvalinth::testing;
using namespace std::chrono_literals;

// Makes test content in which byte i depends on the seed, on i and on i / 256. Without the i >> 8
// term the bytes would repeat every 256, and a block saved at the wrong place could pass unseen:
// with seed 1, byte 0 is 7 but byte 256 is 8. Uploads are compared with this formula, so the
// browser script has to produce the same bytes.
std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 255);
    return bytes;
}

// A missing sdpMid is left out of the message, while a missing line index is written as 0, so the
// browser finds an index in every candidate line.
std::string candidateLine(const webrtc::IceCandidate& candidate) {
    bj::object message{{"type", "candidate"}, {"candidate", candidate.candidate}};
    if (candidate.sdpMid) message["sdpMid"] = *candidate.sdpMid;
    message["sdpMLineIndex"] = candidate.sdpMLineIndex.value_or(0);
    return bj::serialize(message);
}

// Reads what the browser script writes for a candidate. An sdpMid or index that is absent or of
// another JSON type stays empty, but a message without "candidate" makes at() throw.
webrtc::IceCandidate candidateFrom(const bj::object& message) {
    webrtc::IceCandidate candidate{std::string(message.at("candidate").as_string()), std::nullopt, std::nullopt};
    if (const auto* mid = message.if_contains("sdpMid"); mid && mid->is_string()) {
        candidate.sdpMid = std::string(mid->as_string());
    }
    if (const auto* index = message.if_contains("sdpMLineIndex"); index && index->is_int64()) {
        candidate.sdpMLineIndex = static_cast<std::int32_t>(index->as_int64());
    }
    return candidate;
}

TEST(FileTransferBrowserTest, FilesBothWaysWithABrowserController) {
    // One byte, exactly 64 KiB and one byte more, 2.5 MiB and 100 MiB. The list goes to the script
    // and its report is matched by index, so upload i must be named after sizes[i] and filled with
    // seed i + 1.
    const std::vector<std::int64_t> sizes{1, 65536, 65537, 2621440, 104857600};
    BrowserFileHost host;
    auto& [runtime, state, downloads, outbox, coordinator] = host;
    const auto incoming = host.incoming();
    // The user accepts every offer but one.
    QObject::connect(&state, &FileTransferState::pendingOfferChanged, [&] {
        // Clearing an offer is a change too, so the signal can come with nothing pending; the
        // check keeps the name from being read from an empty offer.
        if (!state.pendingOffer()) return;
        if (state.pendingOffer()->name == "decline.bin") {
            coordinator->rejectPendingOffer();
        } else {
            coordinator->acceptPendingOffer();
        }
    });

    bj::array sizeList;
    for (auto size : sizes) sizeList.push_back(size);
    ChildProcess browser(
        {"node", KORVALINTH_SOURCE_DIR "/tests/e2e/file-controller.mjs", bj::serialize(bj::object{{"sizes", sizeList}})});

    auto callbacks = host.fileChannelCallbacks();
    // Captures browser by reference, which holds because browser is declared before session and so
    // is destroyed after it.
    callbacks.onLocalCandidate = [&browser](webrtc::IceCandidate candidate) -> awaitable<void> {
        browser.writeLine(candidateLine(candidate));
        co_return;
    };
    callbacks.onIceState = [](webrtc::IceConnectionState) -> awaitable<void> { co_return; };

    bj::object report;
    std::shared_ptr<PeerSession> session;
    runOnMain(
        runtime,
        [&]() -> awaitable<void> {
            // Handles one line to its end before it reads the next, so a candidate that comes
            // while the session is being built waits its turn. The loop ends with the "files"
            // report or when the script's output ends; in the second case report stays empty and
            // the check for "uploads" fails.
            while (auto line = co_await browser.lines().next()) {
                auto message = bj::parse(*line).as_object();
                const std::string type(message.at("type").as_string());
                if (type == "offer" && !session) {
                    webrtc::SessionDescription offer{webrtc::SessionDescription::Type::offer,
                                                     std::string(message.at("sdp").as_string())};
                    auto connection =
                        PeerConnectionFactory::shared().makePeerConnection(PeerConnectionFactory::makeConfiguration({}));
                    // EXPECT with an explicit co_return, because the plain return inside an ASSERT
                    // macro does not compile in a coroutine.
                    EXPECT_NE(connection, nullptr);
                    if (!connection) co_return;
                    auto capture = std::make_unique<ScreenCapture>(connection->videoSource(),
                                                                   std::make_shared<capture::X11DisplayCapturer>());
                    session = PeerSession::make(connection, std::move(capture), callbacks, runtime.pool());
                    co_await session->setRemoteDescription(offer);
                    co_await session->screenCapture().start(1280, 720, 15);
                    auto answer = co_await session->createAnswer(webrtc::MediaConstraints());
                    // The answer is written before the local description is set. Setting it starts
                    // the gathering of candidates, and the browser can use those only once it has
                    // the answer.
                    browser.writeLine(bj::serialize(bj::object{{"type", "answer"}, {"sdp", answer.sdp}}));
                    co_await session->setLocalDescription(answer);
                } else if (type == "candidate" && session) {
                    co_await session->addIceCandidate(candidateFrom(message));
                } else if (type == "send-request") {
                    // The browser's last word on the previous transfer comes over the data channel, this
                    // request over a pipe: like a user, wait until that transfer has ended here.
                    for (int i = 0; i < 1000 && state.hasActivity(); ++i) co_await runtime::sleepFor(20ms);
                    const auto size = static_cast<std::size_t>(message.at("size").as_int64());
                    const auto seed = static_cast<int>(message.at("seed").as_int64());
                    // The browser picks the seed, so it can work out the expected bytes itself and
                    // judge the content it receives.
                    const auto path = outbox.path() / ("down-" + std::to_string(size) + ".bin");
                    writeFile(path, pattern(size, seed));
                    coordinator->sendFile(path);
                } else if (type == "cancel-request") {
                    // The send is not awaited where it starts, so this line can be read and acted
                    // on while a transfer is still running.
                    coordinator->cancelActiveTransfer();
                } else if (type == "files") {
                    report = message;
                    break;
                }
            }
            // The coordinator lets go of its transfers before the session under its channel
            // closes, whether the loop ended with a report or without one.
            coordinator->reset();
            if (session) co_await session->close();
        },
        220s);

    std::cerr << "browser report: " << bj::serialize(report) << '\n';
    ASSERT_FALSE(report.contains("error")) << report.at("error");
    ASSERT_TRUE(report.contains("uploads"));
    const auto& uploads = report.at("uploads").as_array();
    const auto& downloadsSeen = report.at("downloads").as_array();
    ASSERT_EQ(uploads.size(), sizes.size());
    ASSERT_EQ(downloadsSeen.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto& up = uploads[i].as_object();
        const auto name = "up-" + std::to_string(sizes[i]) + ".bin";
        EXPECT_EQ(up.at("answer").as_string(), "file:complete") << name;
        EXPECT_TRUE(up.at("checksumOk").as_bool()) << name;
        EXPECT_EQ(up.at("savedAs").as_string(), name);
        // Compared inside EXPECT_TRUE, so that a mismatch prints the name and not up to 100 MiB of
        // content.
        EXPECT_TRUE(readFile(incoming / name) == pattern(sizes[i], static_cast<int>(i + 1))) << name;
        const auto& down = downloadsSeen[i].as_object();
        EXPECT_TRUE(down.at("inOrder").as_bool()) << sizes[i];
        EXPECT_TRUE(down.at("offerChecksumOk").as_bool()) << sizes[i];
        EXPECT_TRUE(down.at("contentOk").as_bool()) << sizes[i];
        std::cerr << sizes[i] << " bytes: browser to host " << up.at("ms") << " ms, host to browser "
                  << down.at("ms") << " ms\n";
    }
    const auto& mismatch = report.at("mismatch").as_object();
    EXPECT_EQ(mismatch.at("answer").as_string(), "file:error");
    EXPECT_EQ(mismatch.at("reason").as_string(), "checksum_mismatch");
    const auto& decline = report.at("decline").as_object();
    EXPECT_EQ(decline.at("answer").as_string(), "file:reject");
    EXPECT_EQ(decline.at("reason").as_string(), "user_rejected");
    // The host had accepted this upload, so the cancel hit a running receive and not a waiting
    // offer.
    EXPECT_EQ(report.at("cancelledUpload").at("answer").as_string(), "file:accept");
    EXPECT_EQ(report.at("cancelledDownload").at("reason").as_string(), "user_cancelled");
    // One more upload after both cancels shows that neither left the host busy.
    EXPECT_EQ(report.at("afterCancels").at("answer").as_string(), "file:complete");
    EXPECT_TRUE(report.at("afterCancels").at("checksumOk").as_bool());
    // Only the saved files are left: no part file, nothing of the failed or
    // cancelled transfers.
    EXPECT_EQ(folderNames(incoming).size(), sizes.size() + 1);
    for (const auto& name : folderNames(incoming)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

}  // namespace
}  // namespace korvalinth::session
