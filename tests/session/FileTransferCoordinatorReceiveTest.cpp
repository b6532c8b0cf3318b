// Receiving: the chunks of an accepted offer written to the incoming folder.

#include "FileTransferCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace transfertest;

// Plays the controller as the sender and checks what the host answers, shows and leaves on disk. A
// receive runs from an offer through the user's acceptance to chunks that must continue the id,
// seq and offset of the one before. It ends in file:complete with the saved name, or in file:error
// with the part file gone. Data gathers in a part file named after both the file name and the id,
// and then gets its final name in the incoming folder. Tests that loop over cases call start() for
// each one, so no case inherits a transfer.
TEST_F(ScriptedControllerTest, ChunksMustArriveInOrder) {
    const auto bytes = patternBytes(3 * 65536 + 100);
    auto part = [](std::string_view b, std::size_t at, std::size_t n) { return std::string(b.substr(at, n)); };
    struct Frame {
        std::string id;
        std::int64_t seq, offset;
        std::size_t from, size;
    };
    struct Case {
        const char* label;
        std::vector<Frame> frames;
        bool raw = false;  // the last frame is sent as undecodable bytes
    };
    // The file has 3 * 65536 + 100 = 196708 bytes. In "past the size" three full chunks bring
    // 196608 of them, so a fourth of 101 bytes is one byte too long although its seq and offset
    // are right.
    const Case cases[] = {
        {"repeated seq", {{"r1", 0, 0, 0, 65536}, {"r1", 1, 65536, 65536, 65536}, {"r1", 1, 131072, 131072, 65536}}},
        {"gap in seq", {{"r1", 0, 0, 0, 65536}, {"r1", 2, 65536, 65536, 65536}}},
        {"gap in offset", {{"r1", 0, 0, 0, 65536}, {"r1", 1, 65537, 65536, 65536}}},
        {"first seq not 0", {{"r1", 1, 0, 0, 65536}}},
        {"another id", {{"r1", 0, 0, 0, 65536}, {"other", 1, 65536, 65536, 65536}}},
        {"past the size",
         {{"r1", 0, 0, 0, 65536}, {"r1", 1, 65536, 65536, 65536}, {"r1", 2, 131072, 131072, 65536},
          {"r1", 3, 196608, 0, 101}}},
        {"malformed frame", {{"r1", 0, 0, 0, 65536}, {"r1", 1, 65536, 0, 0}}, true},
    };
    for (const auto& c : cases) {
        start();
        acceptOffer("r1", bytes);
        const auto partPath = incoming() / TransferFiles::partFileName("a.bin", "r1");
        EXPECT_TRUE(fs::exists(partPath)) << c.label;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const auto& f = c.frames[i];
            if (c.raw && i + 1 == c.frames.size()) {
                // Four zero bytes cannot be read as a chunk, so the frame's own fields go unused
                // here; its entry only marks the place in the sequence.
                host->handleChannelMessage(std::string(4, '\0'), true);
            } else {
                sayChunk(f.id, f.seq, f.offset, part(bytes, f.from, f.size));
            }
        }
        // The error carries the id of the running receive even when the bad chunk named another
        // one.
        auto error = toController->waitFor(isType("file:error", "r1"));
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(str(*control(*error), "code"), "protocol_error") << c.label;
        // The error may be seen before the host has finished cleaning up, so its queue is passed
        // once more before the folder is checked.
        sentUntilBarrier(sentCount());
        EXPECT_FALSE(fs::exists(partPath)) << c.label;
        EXPECT_TRUE(folderNames(incoming()).empty()) << c.label;
        expectScreen("Transfer failed", c.label);
    }
}

TEST_F(ScriptedControllerTest, ChunkWithNothingReceivingIsDropped) {
    sayChunk("z", 0, 0, "abc");
    EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
}

TEST_F(ScriptedControllerTest, ReceivesInOrderWithProgressStepsAndUppercaseChecksum) {
    std::vector<std::optional<FileTransferState::Progress>> shown;
    std::vector<std::optional<std::string>> statuses;
    QObject::connect(state.get(), &FileTransferState::receiveProgressChanged,
                     [&] { shown.push_back(state->receiveProgress()); });
    QObject::connect(state.get(), &FileTransferState::statusTextChanged, [&] { statuses.push_back(state->statusText()); });
    const auto bytes = patternBytes(2621440);
    std::string upper = sha256Hex(bytes);
    // toupper is undefined for negative values, hence the detour through unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    offer("p1", static_cast<std::int64_t>(bytes.size()), upper, "report.pdf");
    ASSERT_TRUE(sentUntilBarrier(sentCount()).empty());
    host->acceptPendingOffer();
    auto accept = toController->waitFor(isType("file:accept", "p1"));
    ASSERT_TRUE(accept);
    EXPECT_EQ(control(*accept)->at("chunkSize").as_int64(), 65536);
    for (std::int64_t seq = 0; seq * 65536 < static_cast<std::int64_t>(bytes.size()); ++seq) {
        sayChunk("p1", seq, seq * 65536, std::string_view(bytes).substr(seq * 65536, 65536));
    }
    auto complete = toController->waitFor(isType("file:complete", "p1"));
    ASSERT_TRUE(complete);
    auto done = *control(*complete);
    EXPECT_EQ(done.at("receivedBytes").as_int64(), 2621440);
    // The offer gave the checksum in upper case, but the host reports it in lower case.
    EXPECT_EQ(str(done, "sha256"), sha256Hex(bytes));
    EXPECT_EQ(str(done, "savedAs"), "report.pdf");
    std::vector<std::int64_t> steps;
    for (const auto& m : controls(toController->messages())) {
        if (str(m, "type") == "file:progress") {
            steps.push_back(m.at("receivedBytes").as_int64());
            EXPECT_EQ(m.at("totalBytes").as_int64(), 2621440);
        }
    }
    // 2621440 bytes are 40 chunks, yet progress goes out only at each full 1048576 bytes (after
    // chunks 16 and 32) and at the end.
    EXPECT_EQ(steps, (std::vector<std::int64_t>{1048576, 2097152, 2621440}));
    EXPECT_EQ(readFile(incoming() / "report.pdf"), bytes);
    EXPECT_EQ(folderNames(incoming()), std::vector<std::string>{"report.pdf"});
    expectScreen("Received report.pdf");
    using P = FileTransferState::Progress;
    EXPECT_EQ(shown, (std::vector<std::optional<P>>{P{0, 2621440}, P{1048576, 2621440}, P{2097152, 2621440},
                                                    P{2621440, 2621440}, std::nullopt}));
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Receiving report.pdf\u2026", "Received report.pdf"}));
}

TEST_F(ScriptedControllerTest, PendingOfferShowsTheNameAsReceived) {
    // The name holds a right-to-left override and two line breaks. Both are dropped for the
    // screen, while the colon stays there and is dropped only from the name on disk.
    const std::string name = "q3:rep\u202Etxt\n\n.exe";
    offer("n1", 10, zeros64, name);
    settle();
    ASSERT_TRUE(state->pendingOffer());
    EXPECT_EQ(*state->pendingOffer(), (FileTransferState::PendingOffer{"n1", "q3:reptxt.exe", 10}));
    host->acceptPendingOffer();
    ASSERT_TRUE(toController->waitFor(isType("file:accept", "n1")));
    settle();
    EXPECT_EQ(state->statusText(), "Receiving q3:reptxt.exe\u2026");
    EXPECT_TRUE(fs::exists(incoming() / TransferFiles::partFileName("q3reptxt.exe", "n1")));
}

TEST_F(ScriptedControllerTest, HostileNamesAndIdsStayInsideTheFolder) {
    struct Case {
        std::string id;
        std::string name;
        std::string saved;
    };
    // Separators and leading dots vanish, so "/etc/passwd" becomes "etcpasswd". The long name is
    // cut to 180 characters, which loses its ".txt". The ids are odd as well because they go into
    // the name of the part file.
    const Case cases[] = {
        {"../../escape", "../../x", "x"},
        {"a/b\\c", "/etc/passwd", "etcpasswd"},
        {std::string(300, 'i'), std::string(300, 'n') + ".txt", std::string(180, 'n')},
        {"id\n\x01", "in\xE2\x80\xAEtxt.exe", "intxt.exe"},
    };
    for (const auto& c : cases) {
        start();
        const auto bytes = patternBytes(100);
        acceptOffer(c.id, bytes, c.name);
        sayChunk(c.id, 0, 0, bytes);
        auto complete = toController->waitFor(isType("file:complete", c.id));
        ASSERT_TRUE(complete) << c.name;
        EXPECT_EQ(str(*control(*complete), "savedAs"), c.saved);
        EXPECT_EQ(readFile(incoming() / c.saved), bytes);
        EXPECT_EQ(folderNames(downloads.path()), std::vector<std::string>{"Korvalinth Incoming"});
        fs::remove(incoming() / c.saved);
    }
}

TEST_F(ScriptedControllerTest, PlantedLinkAtThePartPathIsNotFollowed) {
    const auto bytes = patternBytes(500);
    fs::create_directories(incoming());
    const auto victim = outbox.path() / "victim";
    writeFile(victim, "keep me");
    // The link sits exactly where the host will open its part file. Writing through it would
    // replace "keep me" in the other folder.
    fs::create_symlink(victim, incoming() / TransferFiles::partFileName("a.bin", "s1"));
    acceptOffer("s1", bytes);
    sayChunk("s1", 0, 0, bytes);
    ASSERT_TRUE(toController->waitFor(isType("file:complete", "s1")));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(readFile(incoming() / "a.bin"), bytes);
    // With only a.bin left, the planted link itself is gone too.
    EXPECT_EQ(folderNames(incoming()), std::vector<std::string>{"a.bin"});
}

}  // namespace
}  // namespace korvalinth::session
