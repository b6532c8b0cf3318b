// Chunk frames out of order from a real browser: headless Chromium
// (tests/e2e/file-controller.mjs, "hostile") breaks the chunk stream of one
// transfer in one way per case, over the "file" channel of a PeerSession that
// the host's coordinator serves. Each case must end only that transfer: the
// host answers as the file protocol says, leaves no part file and no partial
// file behind, is idle again, and the next upload and download on the same
// channel arrive whole.

#include "session/filetransfer/FileTransferCoordinator.h"

#include "BrowserFileHost.h"
#include "platform/runtime/Timing.h"
#include "support/BrowserHost.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
using namespace korvalinth::testing;
using namespace std::chrono_literals;

// What a case leaves whole.
enum class Left { nothing, savedUpload, sentDownload };

struct Case {
    const char* mode;  // the browser's name for what it sends
    // The host's text messages about the case's transfer but its progress
    // reports, in order, as "type" or "type:code-or-reason".
    std::vector<std::string> hostSends;
    std::optional<std::string> status;  // the status line afterwards; nothing: not checked
    Left left;
};

const std::vector<Case> kCases{
    {"swapped", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"swappedMidStream", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"skipped", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"repeated", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"otherId", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"wrongSeq", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"wrongOffset", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"beyondSize", {"file:accept", "file:error:protocol_error"}, "Transfer failed", Left::nothing},
    {"afterCancel", {"file:accept"}, "Transfer cancelled by peer", Left::nothing},
    {"afterHostCancel", {"file:accept", "file:cancel:user_cancelled"}, "Transfer cancelled", Left::nothing},
    {"afterComplete", {"file:accept", "file:complete"}, "Received case-afterComplete.bin", Left::savedUpload},
    {"notActive", {}, std::nullopt, Left::nothing},
    {"duringDownload", {"file:offer"}, "Sent down-4194304.bin", Left::sentDownload},
};

// The status line that ends the case `mode`, when the case checks one.
std::optional<std::string> statusAfter(std::string_view mode) {
    auto found = std::find_if(kCases.begin(), kCases.end(), [&](const Case& c) { return c.mode == mode; });
    return found == kCases.end() ? std::nullopt : found->status;
}

// The host's side when the browser asked, after a case's barrier.
struct HostSide {
    bool activity = false;
    std::optional<std::string> status;
    std::vector<std::string> names;  // in the download folder
};

bool flag(const bj::object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    return found && found->is_bool() && found->get_bool();
}

TEST(FileTransferHostileBrowserTest, BrokenChunkStreamsEndOnlyTheirTransfer) {
    BrowserFileHost host;
    auto& [runtime, state, downloads, outbox, coordinator] = host;
    const auto incoming = host.incoming();
    QObject::connect(&state, &FileTransferState::pendingOfferChanged, [&] {
        if (state.pendingOffer()) coordinator->acceptPendingOffer();
    });

    bj::array modes;
    for (const auto& c : kCases) modes.emplace_back(c.mode);
    ChildProcess browser(
        {"node", KORVALINTH_SOURCE_DIR "/tests/e2e/file-controller.mjs", bj::serialize(bj::object{{"hostile", modes}})});

    std::map<std::string, HostSide> checked;
    // Waits (bounded) until the host's screen copy shows the case's end, then
    // records it and lets the browser go on.
    auto check = [&](std::string mode) -> awaitable<void> {
        const auto status = statusAfter(mode);
        for (int i = 0; i < 250 && (state.hasActivity() || (status && state.statusText() != status)); ++i) {
            co_await runtime::sleepFor(20ms);
        }
        checked[mode] = {state.hasActivity(), state.statusText(), folderNames(incoming)};
        browser.writeLine(R"({"type":"checked"})");
    };
    bj::object report;
    std::shared_ptr<PeerSession> session;
    runOnMain(
        runtime,
        [&]() -> awaitable<void> {
            co_await serveBrowser(
                browser, runtime.pool(), host.fileChannelCallbacks(), session,
                [&](const std::string& type, const bj::object& message) {
                    if (type == "send-request") {
                        const auto size = static_cast<std::size_t>(message.at("size").as_int64());
                        const auto path = outbox.path() / ("down-" + std::to_string(size) + ".bin");
                        writeFile(path, patternBytes(size, static_cast<unsigned>(message.at("seed").as_int64())));
                        coordinator->sendFile(path);
                    } else if (type == "cancel-request") {
                        coordinator->cancelActiveTransfer();
                    } else if (type == "check") {
                        asio::co_spawn(runtime.main(), check(str(message, "mode")), asio::detached);
                    } else if (type == "hostile") {
                        std::cerr << "browser report: " << bj::serialize(message) << '\n';
                        report = message;
                    }
                },
                VideoSize{1280, 720, 15});
            coordinator->reset();
            if (session) co_await session->close();
        },
        180s);

    ASSERT_FALSE(report.contains("error")) << report.at("error");
    ASSERT_TRUE(report.contains("cases"));
    const auto& results = report.at("cases").as_array();
    ASSERT_LE(results.size(), kCases.size());
    std::vector<std::string> saved;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = kCases[i];
        const auto& result = results[i].as_object();
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(str(result, "mode"), c.mode);
        ASSERT_FALSE(result.contains("error")) << result.at("error");
        // What the host told the controller, all about the case's transfer;
        // then it was idle ("too_large", not "busy").
        std::vector<std::string> sent;
        for (const auto& m : result.at("hostSent").as_array()) sent.emplace_back(m.as_string());
        EXPECT_EQ(sent, c.hostSends);
        std::cerr << c.mode << ": the host sent " << result.at("hostSent") << " and was idle "
                  << result.at("idleMs") << " ms after the last frame\n";
        EXPECT_TRUE(flag(result, "idsOk"));
        EXPECT_EQ(str(result, "barrier"), "too_large");
        // Nothing partial, and the screen copy idle.
        ASSERT_TRUE(flag(result, "checkedByHost"));
        const auto& hostSide = checked.at(c.mode);
        EXPECT_FALSE(hostSide.activity);
        if (c.status) {
            EXPECT_EQ(hostSide.status, c.status);
        }
        for (const auto& name : hostSide.names) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        const auto caseFile = "case-" + std::string(c.mode) + ".bin";
        const auto& names = hostSide.names;
        EXPECT_EQ(std::count(names.begin(), names.end(), caseFile), c.left == Left::savedUpload ? 1 : 0);
        if (c.left == Left::savedUpload) {
            EXPECT_EQ(sha256Hex(readFile(incoming / caseFile)), str(result, "sha256"));
            saved.push_back(caseFile);
        }
        if (c.left == Left::sentDownload) {
            EXPECT_TRUE(flag(result, "whole"));
        }
        // The same channel carries the next transfers whole, each way.
        const auto& nextUpload = result.at("nextUpload").as_object();
        const auto nextName = "next-" + std::string(c.mode) + ".bin";
        EXPECT_EQ(str(nextUpload, "answer"), "file:complete");
        EXPECT_TRUE(flag(nextUpload, "checksumOk"));
        EXPECT_EQ(str(nextUpload, "savedAs"), nextName);
        EXPECT_EQ(sha256Hex(readFile(incoming / nextName)), str(nextUpload, "sha256"));
        saved.push_back(nextName);
        EXPECT_TRUE(flag(result, "nextDownloadWhole"));
        EXPECT_EQ(str(result, "finalBarrier"), "too_large");
    }
    ASSERT_EQ(results.size(), kCases.size());
    // Only whole files are left.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(folderNames(incoming), saved);
}

}  // namespace
}  // namespace korvalinth::session
