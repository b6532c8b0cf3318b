// Two coordinators joined by an in-memory channel pair: real files both ways.

#include "session/filetransfer/FileTransferCoordinator.h"

#include "FileTransferTestSupport.h"
#include "platform/runtime/Runtime.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
using namespace korvalinth::testing;
using namespace std::chrono_literals;

// Drives two complete coordinators on one runtime, each endpoint's outgoing channel feeding the
// other's message handler. Tests act as the users at both ends (send, accept, reject, cancel) and
// then wait on the messages an endpoint has sent, so the protocol itself paces them instead of
// fixed delays. A tap set on an outgoing channel can alter, hold or reorder messages on their way.
// Screen state is checked through the main-thread pump and saved files are read from disk, so each
// transfer is judged by what was said, shown and stored.
struct Endpoint {
    FileTransferState state;
    TempFolder downloads;
    TempFolder outbox;
    std::shared_ptr<FileTransferCoordinator> coordinator;
    ChannelDirection out;  // what this endpoint sends

    fs::path incoming() const { return downloads.path() / "Korvalinth Incoming"; }
};

class FileTransferEndToEndTest : public ::testing::Test {
protected:
    // The two directions are joined before either sink is attached, since the hello follows the
    // attachment and needs a receiver by then. Waiting for both hellos lets a test body begin with
    // the two greetings already sent.
    FileTransferEndToEndTest() {
        for (auto* e : {&host, &controller}) {
            e->coordinator = FileTransferCoordinator::create(runtime.pool(), e->state,
                                                              [e] { return e->downloads.path(); });
        }
        join(host, controller);
        join(controller, host);
        host.coordinator->attachSink(host.out.sink());
        controller.coordinator->attachSink(controller.out.sink());
        EXPECT_TRUE(host.out.waitFor(isType("file:hello")));
        EXPECT_TRUE(controller.out.waitFor(isType("file:hello")));
    }
    // A destructor body runs before the members are destroyed, so the runtime stops while both
    // endpoints still exist. The callbacks set up in the constructor and in join hold references
    // and pointers into them.
    ~FileTransferEndToEndTest() override { runtime.stop(); }

    // The second callback tells the channel how many bytes the receiving coordinator still has
    // queued. Both lambdas keep a reference to `to`, so an endpoint must stay in place for as long
    // as its peer can send.
    static void join(Endpoint& from, Endpoint& to) {
        from.out.setReceiver([&to](std::string bytes, bool isBinary) {
            to.coordinator->handleChannelMessage(std::move(bytes), isBinary);
        },
                             [&to] { return to.coordinator->queuedIncomingBytes(); });
    }

    // Counts over everything sent since the fixture was built, not since the last call. Callers
    // therefore read a count before they act and wait for it to grow.
    static std::size_t count(const Endpoint& e, const std::string& type) {
        const auto all = e.out.messages();
        return std::count_if(all.begin(), all.end(), isType(type));
    }

    // The last message of `type` that `e` sent, waiting for one more than `before`.
    static std::optional<bj::object> next(const Endpoint& e, const std::string& type, std::size_t before) {
        // `before` has to be read before the action that triggers the message. Read afterwards, it
        // could already include that message, and the wait would run its 30 seconds and give
        // nothing.
        if (!e.out.waitUntil([&] { return count(e, type) > before; }, 30s)) return std::nullopt;
        std::optional<bj::object> last;
        for (const auto& m : controls(e.out.messages())) {
            if (str(m, "type") == type) last = m;
        }
        return last;
    }

    // `from` offers a file of `bytes`; `to`'s user accepts it. The saved name.
    static std::string transfer(Endpoint& from, Endpoint& to, const std::string& name, const std::string& bytes) {
        writeFile(from.outbox.path() / name, bytes);
        // Both counts are taken before the send starts, so the offers and completions of earlier
        // transfers in the same test cannot be mistaken for this one's.
        const auto offers = count(from, "file:offer");
        const auto completes = count(to, "file:complete");
        from.coordinator->sendFile(from.outbox.path() / name);
        auto offer = next(from, "file:offer", offers);
        // A failed step comes back as text in place of the saved name. The caller's comparison
        // with the expected name then fails and prints which step was missing.
        if (!offer) return "no offer";
        to.coordinator->acceptPendingOffer();
        auto complete = next(to, "file:complete", completes);
        if (!complete) return "no completion";
        EXPECT_EQ(str(*complete, "sha256"), sha256Hex(bytes));
        EXPECT_EQ(str(*complete, "id"), str(*offer, "id"));
        return str(*complete, "savedAs");
    }

    // The host sends a file through its tap and the controller accepts it;
    // the controller's "file:error".
    std::optional<bj::object> failedSend(std::size_t size) {
        // Works only as the first transfer of a test: it waits with a count of 0, so an earlier
        // offer or error would satisfy it at once. The tap is set by the caller and removed here
        // after the wait for the error, so the next transfer passes unaltered.
        writeFile(host.outbox.path() / "x.bin", patternBytes(size));
        host.coordinator->sendFile(host.outbox.path() / "x.bin");
        if (!next(host, "file:offer", 0)) return std::nullopt;
        controller.coordinator->acceptPendingOffer();
        auto error = next(controller, "file:error", 0);
        host.out.setTap({});
        return error;
    }

    runtime::Runtime runtime{3};
    Endpoint host;
    Endpoint controller;
};

TEST_F(FileTransferEndToEndTest, FilesGoBothWays) {
    // 65536 and 65537 lie on either side of a 64 KiB boundary, 1 is the smallest file with
    // content, and 2621440 is 40 times 65536.
    const std::size_t sizes[] = {1, 65536, 65537, 2621440};
    unsigned seed = 0;
    for (auto size : sizes) {
        for (auto [from, to] : {std::pair{&host, &controller}, std::pair{&controller, &host}}) {
            // The seed grows with each transfer, which also gives each file its own name: f1 to f8
            // over four sizes and two directions.
            const auto bytes = patternBytes(size, ++seed);
            const auto name = "f" + std::to_string(seed) + ".bin";
            ASSERT_EQ(transfer(*from, *to, name, bytes), name) << size;
            EXPECT_EQ(readFile(to->incoming() / name), bytes) << size;
            EXPECT_TRUE(pumpUntil([&] { return to->state.statusText() == "Received " + name; })) << size;
            EXPECT_TRUE(pumpUntil([&] { return from->state.statusText() == "Sent " + name; })) << size;
        }
    }
    // Odd seeds go from host to controller and even ones back, so the controller holds f1, f3, f5
    // and f7 and the host the other four. An extra entry, such as a leftover part file, would
    // break the count.
    EXPECT_EQ(folderNames(controller.incoming()).size(), 4u);
    EXPECT_EQ(folderNames(host.incoming()).size(), 4u);
}

TEST_F(FileTransferEndToEndTest, NamesAlreadyTakenGetANumber) {
    // The rows depend on their order, since each one meets the files saved by the rows above it.
    // The number goes before the last extension only, which gives "archive.tar (1).gz", and at the
    // end when there is no extension.
    for (const auto& [name, saved] : std::vector<std::pair<std::string, std::string>>{
             {"report.pdf", "report.pdf"},
             {"report.pdf", "report (1).pdf"},
             {"report.pdf", "report (2).pdf"},
             {"archive.tar.gz", "archive.tar.gz"},
             {"archive.tar.gz", "archive.tar (1).gz"},
             {"README", "README"},
             {"README", "README (1)"},
         }) {
        EXPECT_EQ(transfer(host, controller, name, patternBytes(3000)), saved);
    }
}

TEST_F(FileTransferEndToEndTest, ChangedBytesFailTheChecksum) {
    host.out.setTap([](ChannelMessage m, const ChannelDirection::Deliver& deliver) {
        // Flipping one bit in the last byte of each frame changes the payload but neither its
        // length nor the frame order, so the checksum over the whole file is what has to catch it.
        if (m.isBinary) m.bytes.back() ^= 0x01;
        deliver(std::move(m));
    });
    auto error = failedSend(100000);
    ASSERT_TRUE(error);
    EXPECT_EQ(str(*error, "code"), "checksum_mismatch");
    // The two ends show different text: the receiver, which found the mismatch, names it, while
    // the sender shows only that the transfer failed.
    EXPECT_TRUE(pumpUntil([&] { return controller.state.statusText() == "Transfer failed (checksum mismatch)"; }));
    EXPECT_TRUE(pumpUntil([&] { return host.state.statusText() == "Transfer failed"; }));
    EXPECT_FALSE(host.state.hasActivity());
    EXPECT_FALSE(controller.state.hasActivity());
    EXPECT_TRUE(folderNames(controller.incoming()).empty());
    // The sender's send ended on the error: it can send again.
    EXPECT_EQ(transfer(host, controller, "y.bin", patternBytes(10)), "y.bin");
}

TEST_F(FileTransferEndToEndTest, ReorderedChunksEndTheTransfer) {
    std::optional<ChannelMessage> held;
    // The second binary frame is held and released right after the third, so the order on arrival
    // is 1, 3, 2. The file must fill at least three frames for this to happen. The exchange
    // empties `held`, so the frame is delivered once and later frames pass straight through.
    host.out.setTap([&held, seen = 0](ChannelMessage m, const ChannelDirection::Deliver& deliver) mutable {
        if (m.isBinary && ++seen == 2) {
            held = std::move(m);
            return;
        }
        deliver(std::move(m));
        if (held && m.isBinary) deliver(std::move(*std::exchange(held, std::nullopt)));
    });
    auto error = failedSend(300000);
    ASSERT_TRUE(error);
    EXPECT_EQ(str(*error, "code"), "protocol_error");
    EXPECT_EQ(transfer(host, controller, "y.bin", patternBytes(10)), "y.bin");
    EXPECT_EQ(folderNames(controller.incoming()), std::vector<std::string>{"y.bin"});
}

TEST_F(FileTransferEndToEndTest, DiskFullWhileReceivingLeavesNothingAndTheHostGoesOn) {
    // The host's incoming folder on a 256 KiB file system, in this test's own
    // mount namespace.
    fs::create_directories(host.incoming());
    // The mount covers the incoming folder, which therefore has to exist first. The 1 MiB file
    // sent below is four times the 256 KiB available, so writing must fail partway.
    ASSERT_EQ(::mount("korvalinth-test", host.incoming().c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        // Runs on an early return from a failed assertion too, and before the fixture removes its
        // temporary folders. The lazy detach succeeds even while a file on the mount is still
        // open.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{host.incoming()};

    writeFile(controller.outbox.path() / "big.bin", patternBytes(1 << 20));
    controller.coordinator->sendFile(controller.outbox.path() / "big.bin");
    ASSERT_TRUE(next(controller, "file:offer", 0));
    host.coordinator->acceptPendingOffer();
    auto error = next(host, "file:error", 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(str(*error, "code"), "io_error");
    EXPECT_TRUE(pumpUntil([&] { return host.state.statusText() == "Transfer failed"; }));
    // The folder is polled instead of read once, so the check does not depend on whether the part
    // file is removed before or after the error is sent.
    EXPECT_TRUE(pumpUntil([&] { return folderNames(host.incoming()).empty(); })) << folderNames(host.incoming()).size();
    EXPECT_EQ(count(host, "file:complete"), 0u);
    // The host goes on: a file that fits is received whole.
    EXPECT_EQ(transfer(controller, host, "small.bin", patternBytes(1000)), "small.bin");
    EXPECT_EQ(readFile(host.incoming() / "small.bin"), patternBytes(1000));
}

TEST_F(FileTransferEndToEndTest, DeclineAndCancelFromEitherSide) {
    struct Case {
        const char* label;
        bool acceptFirst;
        bool senderActs;
        std::string expectType;  // what the acting side sends
        std::string expectReason;
    };
    // Until the offer is accepted, the receiver's answer is a reject, whether its user declines or
    // cancels. The sender's cancel, and either side's once data flows, goes out as "file:cancel".
    const Case cases[] = {
        {"receiver declines", false, false, "file:reject", "user_rejected"},
        {"receiver cancels while waiting", false, false, "file:reject", "user_rejected"},
        {"sender cancels its offer", false, true, "file:cancel", "user_cancelled"},
        {"receiver cancels mid-stream", true, false, "file:cancel", "user_cancelled"},
        {"sender cancels mid-stream", true, true, "file:cancel", "user_cancelled"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Chunks after the first are held back until the cancel has happened.
        std::vector<ChannelMessage> heldBack;
        std::mutex heldLock;
        // Each round installs a new tap, so its chunk count starts again at 0. Text messages pass
        // through, which lets the cancel reach the other end while the chunks wait.
        host.out.setTap([&, chunks = 0](ChannelMessage m, const ChannelDirection::Deliver& deliver) mutable {
            std::lock_guard lock(heldLock);
            if (m.isBinary && ++chunks > 1) {
                heldBack.push_back(std::move(m));
                return;
            }
            deliver(std::move(m));
        });
        const auto name = "c" + std::to_string(++round) + ".bin";
        writeFile(host.outbox.path() / name, patternBytes(2000000));
        Endpoint& actor = c.senderActs ? host : controller;
        // Earlier rounds have already sent messages of the same type: in the second round the
        // controller has one "file:reject" behind it, so the wait must be for a second.
        const auto before = count(actor, c.expectType);
        const auto offersBefore = count(host, "file:offer");
        host.coordinator->sendFile(host.outbox.path() / name);
        ASSERT_TRUE(next(host, "file:offer", offersBefore))
            << c.label;
        if (c.acceptFirst) {
            controller.coordinator->acceptPendingOffer();
            // A held chunk means that the first one has gone through, so the cancel below falls in
            // the middle of the stream.
            ASSERT_TRUE(host.out.waitUntil([&] {
                std::lock_guard lock(heldLock);
                return !heldBack.empty();
            })) << c.label;
        }
        if (std::string(c.label) == "receiver declines") {
            controller.coordinator->rejectPendingOffer();
        } else {
            actor.coordinator->cancelActiveTransfer();
        }
        auto sent = next(actor, c.expectType, before);
        ASSERT_TRUE(sent) << c.label;
        EXPECT_EQ(str(*sent, "reason"), c.expectReason) << c.label;
        host.out.setTap({});
        // Hands the late chunks straight to the receiver after the transfer has ended; they must
        // neither revive it nor leave a file. Rounds without an acceptance have none.
        for (auto& m : heldBack) controller.coordinator->handleChannelMessage(m.bytes, true);
        // Both ends are idle again and nothing was saved or left behind.
        const auto check = "after" + std::to_string(round) + ".bin";
        // A full transfer is the proof of idleness, as it needs both ends free to offer and
        // accept.
        ASSERT_EQ(transfer(host, controller, check, patternBytes(10)), check) << c.label;
        EXPECT_EQ(folderNames(controller.incoming()), std::vector<std::string>{check}) << c.label;
        // Empties the folder again, so the next round can also expect exactly one name.
        fs::remove(controller.incoming() / check);
    }
}

TEST_F(FileTransferEndToEndTest, SimultaneousOffersLeaveOneTransfer) {
    // Both offers are held until both exist, then delivered together.
    std::mutex lock;
    std::vector<std::pair<ChannelMessage, ChannelDirection::Deliver>> offers;
    auto holdOffers = [&](ChannelMessage m, const ChannelDirection::Deliver& deliver) {
        if (!isType("file:offer")(m)) {
            deliver(std::move(m));
            return;
        }
        std::vector<std::pair<ChannelMessage, ChannelDirection::Deliver>> release;
        {
            std::lock_guard guard(lock);
            offers.emplace_back(std::move(m), deliver);
            // Both taps are copies of one lambda that refer to the same list, and each entry keeps
            // its own deliver function, so each offer continues in its own direction. The first
            // offer leaves `release` empty; the second sends both, after the lock is released.
            if (offers.size() == 2) release = offers;
        }
        for (auto& [message, send] : release) send(message);
    };
    host.out.setTap(holdOffers);
    controller.out.setTap(holdOffers);
    const auto hostBytes = patternBytes(5000, 1);
    const auto controllerBytes = patternBytes(6000, 2);
    writeFile(host.outbox.path() / "h.bin", hostBytes);
    writeFile(controller.outbox.path() / "c.bin", controllerBytes);
    host.coordinator->sendFile(host.outbox.path() / "h.bin");
    controller.coordinator->sendFile(controller.outbox.path() / "c.bin");
    auto hostOffer = next(host, "file:offer", 0);
    auto controllerOffer = next(controller, "file:offer", 0);
    ASSERT_TRUE(hostOffer && controllerOffer);
    // The offer with the smaller id in string order wins. Either side may draw it, so the checks
    // below are written in terms of winner and loser.
    const bool hostWins = str(*hostOffer, "id") < str(*controllerOffer, "id");
    Endpoint& winner = hostWins ? host : controller;
    Endpoint& loser = hostWins ? controller : host;
    // The winner refuses the loser's offer; the loser withdraws its own.
    auto reject = next(winner, "file:reject", 0);
    auto cancel = next(loser, "file:cancel", 0);
    ASSERT_TRUE(reject && cancel);
    EXPECT_EQ(str(*reject, "reason"), "superseded");
    EXPECT_EQ(str(*cancel, "reason"), "superseded");
    // The loser has withdrawn its own offer by now, so what it accepts here is the winner's. Its
    // file alone arrives, and the winner's incoming folder stays empty.
    loser.coordinator->acceptPendingOffer();
    auto complete = next(loser, "file:complete", 0);
    ASSERT_TRUE(complete);
    EXPECT_EQ(str(*complete, "savedAs"), hostWins ? "h.bin" : "c.bin");
    EXPECT_EQ(readFile(loser.incoming() / (hostWins ? "h.bin" : "c.bin")), hostWins ? hostBytes : controllerBytes);
    EXPECT_TRUE(folderNames(winner.incoming()).empty());
}

}  // namespace
}  // namespace korvalinth::session
