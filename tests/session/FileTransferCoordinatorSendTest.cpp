// Sending: when the host offers a file and how its chunks flow.

#include "FileTransferCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace transfertest;

// Checks when the host offers a local file and how it then hands out the chunks. A send needs
// transfer turned on, a controller hello with the receive capability and a large enough message
// size, a file within the limits, and no offer waiting for the user. The host then hashes the
// file, offers it, waits for an acceptance of that id and cuts the file into chunks of the
// accepted size. The pump that sends them stops while too much is buffered or unacknowledged and
// goes on by itself later. Each looped case calls start() and so has to say hello again.
TEST_F(ScriptedControllerTest, SendNeedsAReadyControllerAndAFittingSize) {
    struct Case {
        const char* label;
        std::function<void(ScriptedControllerTest&)> hello;
        std::size_t fileSize;
        bool offered;
    };
    // The returned function keeps copies of the three values, since it runs long after this call
    // has ended. A file size limit of 0 is the default and means no limit.
    auto hello = [](bj::value caps, bj::value maxMessageSize, bj::value maxFileSize = 0) {
        return [=](ScriptedControllerTest& t) {
            t.say({{"type", "file:hello"}, {"id", "session"}, {"capabilities", caps},
                   {"maxMessageSize", maxMessageSize}, {"maxFileSize", maxFileSize}});
        };
    };
    // 69632 is the smallest message size the host takes; one less, or none at all, and it offers
    // nothing. A huge 1e300 counts as large enough. One number among the capabilities spoils the
    // list even though "receive" is in it.
    const Case cases[] = {
        {"no hello", [](auto&) {}, 10, false},
        {"no receive capability", hello(bj::array{"send"}, 262144), 10, false},
        {"capabilities with a number", hello(bj::array{"receive", 1}, 262144), 10, false},
        {"message size 69631", hello(bj::array{"receive"}, 69631), 10, false},
        {"message size 69632", hello(bj::array{"receive"}, 69632), 10, true},
        {"message size 1e300", hello(bj::array{"receive"}, 1e300), 10, true},
        {"message size missing",
         [](auto& t) { t.say({{"type", "file:hello"}, {"id", "session"}, {"capabilities", bj::array{"receive"}}}); }, 10,
         false},
        {"empty file", hello(bj::array{"receive"}, 262144), 0, false},
        {"max file size 1000, 1001 bytes", hello(bj::array{"receive"}, 262144, 1000), 1001, false},
        {"max file size 1000, 1000 bytes", hello(bj::array{"receive"}, 262144, 1000), 1000, true},
        {"max file size 0 sets no limit", hello(bj::array{"receive"}, 262144, 0), 5000, true},
    };
    for (const auto& c : cases) {
        start();
        c.hello(*this);
        writeFile(outbox.path() / "f.bin", patternBytes(c.fileSize));
        // Taken before sendFile, so that whatever the call makes the host send falls into the
        // checked range.
        const auto from = sentCount();
        host->sendFile(outbox.path() / "f.bin");
        if (c.offered) {
            auto offered = toController->waitFor(isType("file:offer"));
            ASSERT_TRUE(offered) << c.label;
            auto message = *control(*offered);
            EXPECT_EQ(str(message, "name"), "f.bin");
            EXPECT_EQ(message.at("size").as_int64(), static_cast<std::int64_t>(c.fileSize));
            EXPECT_EQ(str(message, "sha256"), sha256Hex(patternBytes(c.fileSize)));
            EXPECT_EQ(str(message, "id").size(), 36u);
        } else {
            EXPECT_TRUE(sentUntilBarrier(from).empty()) << c.label;
        }
    }
}

TEST_F(ScriptedControllerTest, SendShowsItsStepsAndProgress) {
    std::vector<std::optional<FileTransferState::Progress>> shown;
    std::vector<std::optional<std::string>> statuses;
    QObject::connect(state.get(), &FileTransferState::sendProgressChanged, [&] { shown.push_back(state->sendProgress()); });
    QObject::connect(state.get(), &FileTransferState::statusTextChanged, [&] { statuses.push_back(state->statusText()); });
    helloReady();
    const auto id = hostOffers(patternBytes(3145728), "f.bin");
    say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 65536}});
    // 3145728 bytes in chunks of 65536 are 48 frames. The controller completes only after the last
    // one, because an earlier file:complete would end the send, and the later progress steps would
    // never show.
    ASSERT_TRUE(toController->waitUntil([&] { return framesSent().size() == 48; }));
    say({{"type", "file:complete"}, {"id", id}});
    expectScreen("Sent f.bin");
    using P = FileTransferState::Progress;
    EXPECT_EQ(shown, (std::vector<std::optional<P>>{P{0, 3145728}, P{1048576, 3145728}, P{2097152, 3145728},
                                                    P{3145728, 3145728}, std::nullopt}));
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Preparing f.bin\u2026", "Offering f.bin\u2026",
                                                                  "Sending f.bin\u2026", "Sent f.bin"}));
}

TEST_F(ScriptedControllerTest, SendWithTransferTurnedOff) {
    start(false);
    // The controller is ready and able to receive, so the switch alone is what stops this send.
    helloReady();
    writeFile(outbox.path() / "f.bin", "x");
    host->sendFile(outbox.path() / "f.bin");
    EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
    expectScreen("File transfer is turned off");
}

TEST_F(ScriptedControllerTest, SendWhileAnOfferWaitsIsIgnored) {
    helloReady();
    offer("w1", 10, zeros64);
    // Makes sure the offer is already waiting when the send is tried.
    settle();
    writeFile(outbox.path() / "f.bin", "x");
    host->sendFile(outbox.path() / "f.bin");
    EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
    settleUI();
    EXPECT_TRUE(state->pendingOffer());
    EXPECT_FALSE(state->sendProgress());
}

TEST_F(ScriptedControllerTest, SizeLimitsOfALocalFile) {
    helloReady();
    for (auto [size, offered] : {std::pair{536870913ull, false}, std::pair{536870912ull, true}}) {
        start();
        helloReady();
        const auto path = outbox.path() / "sparse.bin";
        { std::ofstream(path).close(); }
        // Growing the empty file gives it its length without writing half a gibibyte. The host
        // still has to read all of it for the checksum, hence the 30 seconds below.
        fs::resize_file(path, size);
        host->sendFile(path);
        if (offered) {
            EXPECT_TRUE(toController->waitFor(isType("file:offer"), 30s));
        } else {
            EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
        }
    }
}

TEST_F(ScriptedControllerTest, AcceptanceSetsTheChunkSize) {
    struct Case {
        const char* label;
        bj::value chunkSize;
        bool valid;
    };
    // Sizes above 65536, zero, text, huge numbers and a missing field all end the send. A fraction
    // is cut off, so 1000.9 works as 1000. The null entry stands for leaving the field out.
    const Case cases[] = {
        {"65537", 65537, false}, {"0", 0, false}, {"text", "1000", false}, {"none", nullptr, false},
        {"1e300", 1e300, false}, {"1000.9", 1000.9, true},  {"1000", 1000, true},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        const auto id = hostOffers(patternBytes(2500));
        bj::object accept{{"type", "file:accept"}, {"id", id}};
        if (!c.chunkSize.is_null()) accept["chunkSize"] = c.chunkSize;
        say(accept);
        if (!c.valid) {
            auto error = toController->waitFor(isType("file:error", id));
            ASSERT_TRUE(error) << c.label;
            EXPECT_EQ(str(*control(*error), "code"), "protocol_error");
            EXPECT_TRUE(framesSent().empty());
            expectScreen("Transfer failed", c.label);
            continue;
        }
        ASSERT_TRUE(toController->waitUntil([&] { return framesSent().size() == 3; }))
            << c.label;
        // 2500 bytes in steps of 1000 give two full chunks and one of 500, with seq counting
        // chunks and offset counting bytes.
        const std::vector<FileMessageCoding::ChunkHeader> expected{
            {id, 0, 0, 1000}, {id, 1, 1000, 1000}, {id, 2, 2000, 500}};
        EXPECT_EQ(framesSent(), expected) << c.label;
    }
}

TEST_F(ScriptedControllerTest, AcceptanceForAnotherIdOrWhileHashingIsIgnored) {
    helloReady();
    const auto id = hostOffers(patternBytes(2500));
    // An acceptance with a foreign id neither starts nor ends the send: the right id still gets
    // all three chunks afterwards.
    say({{"type", "file:accept"}, {"id", "other"}, {"chunkSize", 1000}});
    EXPECT_EQ(sentUntilBarrier(sentCount()).size(), 0u);
    EXPECT_TRUE(framesSent().empty());
    say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
    EXPECT_TRUE(toController->waitUntil([&] { return framesSent().size() == 3; }));
}

TEST_F(ScriptedControllerTest, BufferedAmountAboveFourMebibytesPausesThePump) {
    // The limit itself still lets chunks through; one byte more holds them.
    for (auto [buffered, flows] : {std::pair{4194304ull, true}, std::pair{4194305ull, false}}) {
        start();
        helloReady();
        // Set before the send starts, so that the pump meets the full buffer at its first chunk.
        // The offer goes out regardless, as only chunks are held back.
        toController->setExtraBuffered(buffered);
        const auto id = hostOffers(patternBytes(5000));
        say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
        sentUntilBarrier(sentCount());
        // Gives chunks that should not come the time to show up.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(framesSent().empty(), !flows);
        toController->setExtraBuffered(0);
        EXPECT_TRUE(toController->waitUntil([&] { return framesSent().size() == 5; }));
    }
}

TEST_F(ScriptedControllerTest, UnacknowledgedBytesAboveTheWindowPauseThePump) {
    const auto window = FileTransferCoordinator::unacknowledgedHighBytes;
    // The same pair of values as for the buffer: the window itself flows, one byte above it waits.
    // Dropping to 0 lets the five chunks out without another message from the controller.
    for (auto [unacknowledged, flows] : {std::pair{window, true}, std::pair{window + 1, false}}) {
        start();
        helloReady();
        toController->setUnacknowledged(unacknowledged);
        const auto id = hostOffers(patternBytes(5000));
        say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
        sentUntilBarrier(sentCount());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(framesSent().empty(), !flows) << unacknowledged;
        toController->setUnacknowledged(0);
        EXPECT_TRUE(toController->waitUntil([&] { return framesSent().size() == 5; })) << unacknowledged;
    }
}

}  // namespace
}  // namespace korvalinth::session
