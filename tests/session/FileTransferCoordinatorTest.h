#pragma once

// The host's coordinator against a scripted controller: the test speaks the
// controller's side of the protocol message by message.

#include "session/filetransfer/FileTransferCoordinator.h"

#include "FileTransferTestSupport.h"
#include "platform/runtime/Runtime.h"
#include "session/filetransfer/TransferFiles.h"
#include "core/logging/LogStore.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace korvalinth::session::transfertest {

namespace bj = boost::json;
using namespace korvalinth::testing;
using namespace std::chrono_literals;

inline const std::string zeros64(64, '0');

class ScriptedControllerTest : public ::testing::Test {
public:
    ScriptedControllerTest() { start(); }
    ~ScriptedControllerTest() override { runtime.stop(); }

    void start(bool enabled = true, FileTransferCoordinator::DownloadsFolder folder = {}) {
        // An earlier coordinator may still be sending: its channel stays.
        toController = directions.emplace_back(std::make_unique<ChannelDirection>()).get();
        state = std::make_unique<FileTransferState>();
        if (!folder) folder = [this] { return downloads.path(); };
        host = FileTransferCoordinator::create(runtime.pool(), *state, std::move(folder));
        host->setTransferEnabled(enabled);
        host->attachSink(toController->sink());
        ASSERT_TRUE(toController->waitFor(isType("file:hello")));
    }

    fs::path incoming() const { return downloads.path() / "Korvalinth Incoming"; }

    // Applies every snapshot published so far (main-thread work runs in order).
    void settleUI() {
        bool reached = false;
        runtime::postToMainThread([&reached] { reached = true; });
        ASSERT_TRUE(pumpUntil([&] { return reached; }));
    }
    // Waits for the host's queue to pass everything queued so far, then
    // applies the published state.
    void settle() {
        sentUntilBarrier(sentCount());
        settleUI();
    }
    void expectScreen(const std::optional<std::string>& status, const char* label = "") {
        settle();
        EXPECT_EQ(state->statusText(), status) << label;
        EXPECT_FALSE(state->pendingOffer()) << label;
        EXPECT_FALSE(state->receiveProgress()) << label;
        EXPECT_FALSE(state->sendProgress()) << label;
    }

    void say(bj::object message) {
        host->handleChannelMessage(*FileMessageCoding::encodeControl(std::move(message)), false);
    }
    void sayChunk(const std::string& id, std::int64_t seq, std::int64_t offset, std::string_view payload) {
        host->handleChannelMessage(*FileMessageCoding::encodeChunk(id, seq, offset, payload), true);
    }
    void offer(const std::string& id, std::int64_t size, const std::string& sha256, const std::string& name = "a.bin") {
        say({{"type", "file:offer"}, {"id", id}, {"size", size}, {"sha256", sha256}, {"name", name}});
    }
    void helloReady(std::int64_t maxMessageSize = 262144, std::int64_t maxFileSize = 0) {
        say({{"type", "file:hello"},
             {"id", "session"},
             {"capabilities", bj::array{"send", "receive"}},
             {"maxMessageSize", maxMessageSize},
             {"maxFileSize", maxFileSize}});
    }

    // Everything the host sent since `from`, up to the answer to a barrier
    // offer (every offer with all its fields gets an answer once the host is
    // busy, turned off, has its own offer out, or the size is refused).
    std::vector<bj::object> sentUntilBarrier(std::size_t from = 0) {
        // "~" sorts after every id the host draws, so a barrier never wins
        // against an offer of the host.
        const auto id = "~barrier-" + std::to_string(++barriers);
        offer(id, 0, "x");
        EXPECT_TRUE(toController->waitFor([&](const ChannelMessage& m) {
            auto c = control(m);
            return c && str(*c, "id") == id;
        }));
        auto all = controls(toController->messages());
        std::vector<bj::object> before;
        for (std::size_t i = from; i < all.size() && str(all[i], "id") != id; ++i) before.push_back(all[i]);
        return before;
    }
    std::size_t sentCount() const { return toController->messages().size(); }

    // Offers `bytes`, accepts as the user and waits for the acceptance.
    void acceptOffer(const std::string& id, const std::string& bytes, const std::string& name = "a.bin") {
        offer(id, static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes), name);
        ASSERT_EQ(sentUntilBarrier(sentCount()).size(), 0u);
        host->acceptPendingOffer();
        ASSERT_TRUE(toController->waitFor(isType("file:accept", id)));
    }

    // Starts a send of `bytes` and waits for the host's offer; its id.
    std::string hostOffers(const std::string& bytes, const std::string& name = "out.bin") {
        writeFile(outbox.path() / name, bytes);
        const auto before = sentCount();
        host->sendFile(outbox.path() / name);
        EXPECT_TRUE(toController->waitUntil([&] {
            return controls(toController->messages()).size() > 0 && offersSince(before) > 0;
        }));
        for (const auto& m : controls(toController->messages())) {
            if (str(m, "type") == "file:offer") lastOfferId = str(m, "id");
        }
        return lastOfferId;
    }

    std::size_t offersSince(std::size_t from) const {
        const auto all = toController->messages();
        return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), isType("file:offer"));
    }

    std::vector<FileMessageCoding::ChunkHeader> framesSent() const {
        std::vector<FileMessageCoding::ChunkHeader> frames;
        for (const auto& m : toController->messages()) {
            if (m.isBinary) frames.push_back(FileMessageCoding::decodeChunk(m.bytes)->first);
        }
        return frames;
    }

    runtime::Runtime runtime{2};
    TempFolder downloads;
    TempFolder outbox;
    std::vector<std::unique_ptr<ChannelDirection>> directions;
    ChannelDirection* toController = nullptr;
    std::unique_ptr<FileTransferState> state;
    std::shared_ptr<FileTransferCoordinator> host;
    int barriers = 0;
    std::string lastOfferId;
};

}  // namespace korvalinth::session::transfertest
