// How transfers end early both ways: declines, cancels, errors and failures
// of the disk or the channel.

#include "FileTransferCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace transfertest;

// Settles first, so that updates from the start-up are already in the count; after that neither a
// message to the controller nor a change of the applied count may follow from the three calls.
TEST_F(ScriptedControllerTest, DecisionsWithNothingWaitingChangeNothing) {
    settle();
    const auto applied = state->appliedSeq();
    host->acceptPendingOffer();
    host->rejectPendingOffer();
    host->cancelActiveTransfer();
    EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
    // An update still on its way to the UI would be missed if the count were read at once.
    settleUI();
    EXPECT_EQ(state->appliedSeq(), applied);
}

// Each case spoils the download folder in another way, then accepts an offer. Acceptance has to
// end in io_error to the controller and a status for the user, and the offer must not stay
// pending.
TEST_F(ScriptedControllerTest, AcceptanceFailsWhenTheFolderCannotBeUsed) {
    struct Case {
        const char* label;
        std::function<void(ScriptedControllerTest&)> prepare;
        std::string status;
    };
    // The first case has no folder at all. The second puts a plain file where the directory must
    // be created. The third lets the directory be made but blocks the part file's path with a
    // folder, which is not empty and so cannot be cleared by a plain remove.
    const Case cases[] = {
        {"no downloads folder", [](auto& t) { t.start(true, [] { return std::nullopt; }); },
         "Could not prepare download folder"},
        {"a file where the folder goes",
         [](auto& t) { writeFile(t.downloads.path() / "Korvalinth Incoming", "x"); },
         "Could not prepare download folder"},
        {"a folder where the part file goes",
         [](auto& t) { fs::create_directories(t.incoming() / TransferFiles::partFileName("a.bin", "f1") / "x"); },
         "Could not open file for writing"},
    };
    for (const auto& c : cases) {
        // The obstacle of the case before lies under this path; remove_all clears it whether it is
        // a file or a folder.
        fs::remove_all(downloads.path() / "Korvalinth Incoming");
        start();
        // Runs after start(), because the first case starts the host again with a folder function
        // that returns nothing.
        c.prepare(*this);
        offer("f1", 10, zeros64);
        settle();
        host->acceptPendingOffer();
        auto error = toController->waitFor(isType("file:error", "f1"));
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(str(*control(*error), "code"), "io_error") << c.label;
        expectScreen(c.status, c.label);
        // The offer is gone.
        host->acceptPendingOffer();
        EXPECT_TRUE(sentUntilBarrier(sentCount()).empty()) << c.label;
    }
}

// Runs every ending against the same offer c1, either still waiting or with its first chunk
// received. Endings chosen by the host's user are told to the controller; those the controller
// sent itself, and a reset, are not answered.
TEST_F(ScriptedControllerTest, UserDecisionsAndControllerCancels) {
    struct Case {
        const char* label;
        bool accepted;                     // accept before acting
        std::function<void(ScriptedControllerTest&)> act;
        std::string expectType;            // what the host sends, empty for nothing
        std::string expectValue;
        // Empty after a reset, which leaves no status text on the screen.
        std::optional<std::string> status;
    };
    const Case cases[] = {
        {"decline", false, [](auto& t) { t.host->rejectPendingOffer(); }, "file:reject", "user_rejected",
         "Incoming file declined"},
        {"cancel while waiting", false, [](auto& t) { t.host->cancelActiveTransfer(); }, "file:reject",
         "user_rejected", "Incoming file declined"},
        {"cancel while receiving", true, [](auto& t) { t.host->cancelActiveTransfer(); }, "file:cancel",
         "user_cancelled", "Transfer cancelled"},
        {"controller cancels waiting offer", false,
         [](auto& t) { t.say({{"type", "file:cancel"}, {"id", "c1"}, {"reason", "x"}}); }, "", "",
         "Incoming file cancelled by sender"},
        {"controller cancels receive", true,
         [](auto& t) { t.say({{"type", "file:cancel"}, {"id", "c1"}, {"reason", "x"}}); }, "", "",
         "Transfer cancelled by peer"},
        {"controller error on waiting offer", false,
         [](auto& t) { t.say({{"type", "file:error"}, {"id", "c1"}, {"code", "x"}}); }, "", "", "Transfer failed"},
        {"controller error on receive", true,
         [](auto& t) { t.say({{"type", "file:error"}, {"id", "c1"}, {"code", "x"}}); }, "", "", "Transfer failed"},
        {"reset while receiving", true, [](auto& t) { t.host->reset(); }, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        start();
        // At 65536 bytes a chunk, 200000 bytes need four chunks, so the single chunk sent below
        // leaves the receive in progress.
        const auto bytes = patternBytes(200000);
        offer("c1", static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes));
        if (c.accepted) {
            host->acceptPendingOffer();
            ASSERT_TRUE(toController->waitFor(isType("file:accept", "c1")));
            sayChunk("c1", 0, 0, std::string_view(bytes).substr(0, 65536));
        }
        // Taken before the action, so that a reply sent at once is counted too.
        const auto from = sentCount();
        c.act(*this);
        // After a reset the sink is gone: attach a fresh one to see the barrier.
        if (std::string(c.label) == "reset while receiving") {
            // Attaching makes the host greet again. Waiting for that greeting puts it before the
            // barrier, where it can be filtered out below.
            host->attachSink(toController->sink());
            ASSERT_TRUE(toController->waitUntil([&] { return sentCount() > from; }));
        }
        // The barrier is a message the host answers after handling all that came before it, and
        // its own answer is not in the returned list. An idle host answers "too_large", one with a
        // waiting offer "busy", which is how the last message tells whether the transfer is over.
        auto sent = sentUntilBarrier(from);
        std::erase_if(sent, [](const bj::object& m) { return str(m, "type") == "file:hello"; });
        if (c.expectType.empty()) {
            EXPECT_TRUE(sent.empty()) << c.label;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.label;
            EXPECT_EQ(str(sent[0], "type"), c.expectType) << c.label;
            EXPECT_EQ(str(sent[0], c.expectType == "file:reject" ? "reason" : "reason"), c.expectValue) << c.label;
        }
        // Whatever ended it, nothing is waiting or receiving and no part file is left.
        EXPECT_EQ(str(controls(toController->messages()).back(), "reason"), "too_large") << c.label;
        EXPECT_TRUE(folderNames(incoming()).empty()) << c.label;
        expectScreen(c.status, c.label);
        // A chunk may still be under way when its transfer ends. The host has to drop it without a
        // reply, although its sequence number and offset would have been the right next ones.
        sayChunk("c1", 1, 65536, std::string_view(bytes).substr(65536, 65536));
        EXPECT_TRUE(sentUntilBarrier(sentCount()).empty()) << c.label;
    }
}

// Holds the host's queue, floods it, then lets it go. The queued bytes must stay within the limit,
// the transfer must fail with io_error, and the count must return to zero so that later transfers
// have the whole limit again.
TEST_F(ScriptedControllerTest, TooMuchWaitingForTheDiskFailsTheReceive) {
    // While the host's queue is held up (its acceptance waits in the channel),
    // more than 16 MiB arrive as chunks or as text messages.
    struct Case {
        const char* label;
        bool binary;
    };
    for (const auto& c : {Case{"chunks", true}, Case{"text messages", false}}) {
        start();
        // 400 * 65536 is 26214400 bytes, more than the 300 * 65000 = 19500000 sent below. So the
        // chunks never exceed the offered size, and only the queue limit can end the transfer.
        offer("q1", 400 * 65536, zeros64);
        ASSERT_TRUE(sentUntilBarrier(sentCount()).empty()) << c.label;
        std::promise<void> release;
        // The shared future can be copied along with the tap, which a plain one cannot. Only the
        // acceptance is held, and for at most 10 s, so a test that leaves early does not block the
        // host for good.
        toController->setTap([held = release.get_future().share()](ChannelMessage m, const auto& deliver) {
            if (isType("file:accept")(m)) held.wait_for(10s);
            deliver(std::move(m));
        });
        host->acceptPendingOffer();
        const std::string payload(65000, 'q');
        // About 258 messages of 65000 bytes fill 16 MiB, so 300 go well past it. Sequence numbers
        // and offsets run on without a gap, which rules out a chunk error as the cause of the
        // failure.
        for (std::int64_t seq = 0; seq < 300; ++seq) {
            auto message = c.binary ? *FileMessageCoding::encodeChunk("q1", seq, seq * 65000, payload)
                                    : *FileMessageCoding::encodeControl(
                                          {{"type", "file:progress"}, {"id", "q1"}, {"padding", payload}});
            // Calls the host directly from the test's thread, since the host's own queue is
            // standing still in the tap.
            host->handleChannelMessage(std::move(message), c.binary);
        }
        // Read while the queue is still held, when nothing has been taken out yet, so this is the
        // highest count reached.
        EXPECT_LE(host->queuedIncomingBytes(), FileTransferCoordinator::incomingQueueLimit) << c.label;
        release.set_value();
        auto error = toController->waitFor(isType("file:error", "q1"));
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(str(*control(*error), "code"), "io_error") << c.label;
        toController->setTap({});
        // Waits until the host has dealt with the messages left in its queue; only then is the
        // folder's content final.
        sentUntilBarrier(sentCount());
        EXPECT_TRUE(folderNames(incoming()).empty()) << c.label;
        // The count drops just after the barrier's answer went out.
        EXPECT_TRUE(toController->waitUntil([&] { return host->queuedIncomingBytes() == 0; }, 2s)) << c.label;
    }
}

TEST_F(ScriptedControllerTest, AVerifiedFileThatCannotBeMovedIsKeptWhereTheStartUpCleanupLeavesIt) {
    // Every free name is taken, so the move fails after the checksum matched.
    fs::create_directories(incoming());
    // Runs up to and including maxNameSuffix, because a single free candidate would let the move
    // succeed.
    for (int n = 0; n <= TransferFiles::maxNameSuffix; ++n) {
        writeFile(incoming() / TransferFiles::freeNameCandidate("a.bin", n), "");
    }
    const auto id = std::string("3f2c1a9e-7b4d-4e8f-9a0b-1c2d3e4f5a6b");
    // The kept name ends in .verified and not as a part file does, which is what saves it from the
    // clean-up checked at the end.
    const auto keptName = ".a.bin." + id + ".verified";
    const std::string logLine = "file rename failed: File exists; the received data is kept as " + keptName;
    // The log store is shared by the whole process, so only the difference to this count says what
    // this test logged.
    const int loggedBefore = loggedTimes(logLine);
    const auto bytes = patternBytes(1000);
    acceptOffer(id, bytes);
    sayChunk(id, 0, 0, bytes);
    auto error = toController->waitFor(isType("file:error", id));
    ASSERT_TRUE(error);
    EXPECT_EQ(str(*control(*error), "code"), "io_error");
    EXPECT_EQ(readFile(incoming() / keptName), bytes);
    EXPECT_FALSE(fs::exists(incoming() / TransferFiles::partFileName("a.bin", id)));
    expectScreen("Transfer failed (received data kept as " + keptName + ")");
    EXPECT_EQ(loggedTimes(logLine) - loggedBefore, 1);
    // A wait of 0 ms looks only at what has already arrived: after the error there must be no
    // completion for the same id.
    EXPECT_FALSE(toController->waitFor(isType("file:complete", id), 0ms));
    // The next run's removal of part files that a crash left keeps it.
    EXPECT_TRUE(TransferFiles::removeStalePartFiles(incoming(), std::chrono::system_clock::now() + 1h).empty());
    EXPECT_TRUE(fs::exists(incoming() / keptName));
}

// Refuses one chosen message, or that one and all after it, and checks that the host stops there,
// reports io_error where the channel still takes it, logs what was refused and can send again.
TEST_F(ScriptedControllerTest, ARefusedSendEndsTheSendAsAnIoError) {
    // A 5000-byte file goes out in five chunks of 1000 bytes.
    struct Case {
        const char* label;
        std::optional<std::int64_t> refusedSeq;  // none: the offer is refused
        bool channelStaysFailed;                  // every later message is refused too
    };
    const Case cases[] = {
        {"offer", std::nullopt, false},           {"offer of a failed channel", std::nullopt, true},
        {"first chunk", 0, false},                {"middle chunk", 2, false},
        {"last chunk", 4, false},                 {"middle chunk of a failed channel", 2, true},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        // The flag lives in the closure and starts as false for each case. Once the chosen message
        // has been seen it stays set, which is how a failed channel goes on refusing while a
        // single refusal does not.
        toController->setRefuses([c, failed = false](const ChannelMessage& m) mutable {
            const bool picked = c.refusedSeq ? m.isBinary && FileMessageCoding::decodeChunk(m.bytes)->first.seq == *c.refusedSeq
                                             : isType("file:offer")(m);
            failed = failed || picked;
            return c.channelStaysFailed ? failed : picked;
        });
        writeFile(outbox.path() / "f.bin", patternBytes(5000));
        host->sendFile(outbox.path() / "f.bin");
        // A refused offer never reaches the controller, so there is nothing to accept. Otherwise
        // chunkSize 1000 cuts the 5000 bytes into chunks 0 to 4.
        if (c.refusedSeq) {
            auto offer = toController->waitFor(isType("file:offer"));
            ASSERT_TRUE(offer) << c.label;
            say({{"type", "file:accept"}, {"id", str(*control(*offer), "id")}, {"chunkSize", 1000}});
        }
        // The refused message, then the error (refused too by a failed channel).
        ASSERT_TRUE(toController->waitUntil([&] {
            // A failed channel refuses two messages, the chosen one and the error about it.
            // Otherwise one is refused and the error has to arrive.
            return toController->refusedCount() == (c.channelStaysFailed ? 2u : 1u) &&
                   (c.channelStaysFailed || toController->waitFor(isType("file:error"), 0ms));
        })) << c.label;
        toController->setRefuses({});
        expectScreen("Transfer failed", c.label);
        std::vector<std::int64_t> seqs;
        for (const auto& frame : framesSent()) seqs.push_back(frame.seq);
        // Only chunks before the refused one get through: refusedSeq 2 expects 0 and 1, while
        // refusedSeq 0 and a refused offer expect none.
        std::vector<std::int64_t> expected;
        for (std::int64_t seq = 0; seq < c.refusedSeq.value_or(0); ++seq) expected.push_back(seq);
        EXPECT_EQ(seqs, expected) << c.label << ": nothing follows the refused chunk";
        const auto what = c.refusedSeq ? "chunk seq=" + std::to_string(*c.refusedSeq) : std::string("offer");
        EXPECT_TRUE(pumpUntil([&] {
            const auto& entries = LogStore::shared().entries();
            return std::any_of(entries.begin(), entries.end(), [&](const LogStore::Entry& e) {
                // Compared only up to "id=", since the host chooses the id and the test never
                // learns it when the offer itself is refused.
                return e.message.starts_with("file send failed: the channel refused the " + what + " id=");
            });
        })) << c.label;
        if (!c.channelStaysFailed) {
            auto error = toController->waitFor(isType("file:error"), 0ms);
            EXPECT_EQ(str(*control(*error), "code"), "io_error") << c.label;
        }
        // The host is idle again: its next file goes out.
        EXPECT_FALSE(hostOffers(patternBytes(10), "next.bin").empty()) << c.label;
    }
}

// The channel claims more buffered bytes than the high mark, so the pump pauses before the first
// chunk, and the controller's completion arrives while all five are still unsent.
TEST_F(ScriptedControllerTest, CompleteBeforeTheLastChunkEndsTheSend) {
    helloReady();
    toController->setExtraBuffered(FileTransferCoordinator::backpressureHighBytes + 1);
    const auto id = hostOffers(patternBytes(5000));
    say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
    say({{"type", "file:complete"}, {"id", id}});
    sentUntilBarrier(sentCount());
    toController->setExtraBuffered(0);
    // Gives the paused pump time to wake with the buffer free again; it must find its send ended.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(framesSent().empty());
    // The host is idle again: a new offer waits for the user.
    const auto from = sentCount();
    // A host that was still sending would reject this offer as busy, so no reply means that it
    // waits.
    offer("n1", 10, zeros64);
    EXPECT_TRUE(sentUntilBarrier(from).empty());
}

// The first send is cancelled while its pump is paused, and the second is offered before that pump
// wakes. The pump has to notice that its own send is gone and must not act on the one that took
// its place.
TEST_F(ScriptedControllerTest, PausedPumpOfAnEndedSendLeavesTheNextSendAlone) {
    helloReady();
    toController->setExtraBuffered(FileTransferCoordinator::backpressureHighBytes + 1);
    const auto first = hostOffers(patternBytes(5000), "first.bin");
    say({{"type", "file:accept"}, {"id", first}, {"chunkSize", 1000}});
    say({{"type", "file:cancel"}, {"id", first}, {"reason", "user_cancelled"}});
    const auto second = hostOffers(patternBytes(5000), "second.bin");
    ASSERT_NE(first, second);
    toController->setExtraBuffered(0);
    std::this_thread::sleep_for(100ms);  // the first send's retries come due
    EXPECT_FALSE(toController->waitFor(isType("file:error"), 0ms));
    say({{"type", "file:accept"}, {"id", second}, {"chunkSize", 1000}});
    // Five frames of 1000 bytes make up the whole second file. A leftover pump would show as a
    // wrong id or as too many frames.
    ASSERT_TRUE(toController->waitUntil([&] { return framesSent().size() == 5; }));
    for (const auto& frame : framesSent()) EXPECT_EQ(frame.id, second);
}

// Cancels before an offer could be sent. The controller has not heard of the file at that point,
// so it must get neither an offer nor a cancel for it.
TEST_F(ScriptedControllerTest, CancelWhileHashingSendsNothing) {
    helloReady();
    const auto big = outbox.path() / "big.bin";
    { std::ofstream(big).close(); }
    // Resizing sets the length without writing the data. At 512 MiB, the largest size the host
    // takes in an offer, hashing lasts long enough for the cancel to come first.
    fs::resize_file(big, 536870912);
    host->sendFile(big);
    host->cancelActiveTransfer();
    // A second file is sent through to its offer, so the host has moved past the cancelled one by
    // the time the messages are counted.
    const auto id = hostOffers(patternBytes(10), "small.bin");
    const auto sent = toController->messages();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isType("file:offer")), 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isType("file:cancel")), 0);
    EXPECT_FALSE(id.empty());
}

TEST_F(ScriptedControllerTest, ControllerEndsTheSend) {
    struct Case {
        const char* label;
        bj::object message;
        std::string status;
    };
    // The messages carry no id yet, because the host creates it with its offer; it is added below.
    // A reject without a reason shows "?" in its place.
    const Case cases[] = {
        {"reject", {{"type", "file:reject"}, {"reason", "user_rejected"}}, "File declined (user_rejected)"},
        {"reject without reason", {{"type", "file:reject"}}, "File declined (?)"},
        {"cancel", {{"type", "file:cancel"}, {"reason", "user_cancelled"}}, "Transfer cancelled by peer"},
        {"error", {{"type", "file:error"}, {"code", "io_error"}}, "Transfer failed"},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        // Holds the chunks back, so that the controller's message meets a send that is accepted
        // but has sent nothing.
        toController->setExtraBuffered(FileTransferCoordinator::backpressureHighBytes + 1);
        const auto id = hostOffers(patternBytes(5000));
        say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
        auto message = c.message;
        message["id"] = id;
        say(message);
        expectScreen(c.status, c.label);
        const auto from = sentCount();
        offer("after", 10, zeros64);
        EXPECT_TRUE(sentUntilBarrier(from).empty()) << c.label;  // idle: the offer waits
        // Frees the channel only after the send has ended. A pump that was merely paused would now
        // send its chunks.
        toController->setExtraBuffered(0);
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(framesSent().empty()) << c.label;
    }
}

}  // namespace
}  // namespace korvalinth::session
