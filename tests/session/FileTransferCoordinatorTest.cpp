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

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
using namespace korvalinth::testing;
using namespace std::chrono_literals;

// Drives a coordinator through its public calls and hand-written controller messages, and checks
// its replies, chunks, log lines, files and screen state. The host works on a pool while the test
// thread stands in for the main thread, so state changes show only after the test has pumped them
// in. Messages enter through handleChannelMessage and leave through the sink of a
// ChannelDirection, which records them. As replies come later, tests wait for a particular one or
// send a barrier offer whose answer marks the point reached. start() replaces host, state and
// channel, and the new host again needs a controller hello before it sends files.
const std::string zeros64(64, '0');

// The helpers build on each other. say and sayChunk feed the host, offer and helloReady phrase the
// usual messages, sentUntilBarrier waits for the host's queue and settle adds the screen.
// acceptOffer and hostOffers bring a receive or a send to the point where the next message decides
// how it goes on.
class ScriptedControllerTest : public ::testing::Test {
public:
    ScriptedControllerTest() { start(); }
    // Runs before the members are destroyed, so the pool is told to stop while the host, its
    // state, the channels and the folders still exist.
    ~ScriptedControllerTest() override { runtime.stop(); }

    // Gives the test a fresh host with empty state on a new channel and returns once its hello has
    // arrived, so a later sentCount() already includes that hello. Without a folder function the
    // host gets the temporary downloads folder; a test passes its own to make the lookup fail.
    void start(bool enabled = true, FileTransferCoordinator::DownloadsFolder folder = {}) {
        // An earlier coordinator may still be sending: its channel stays.
        toController = directions.emplace_back(std::make_unique<ChannelDirection>()).get();
        state = std::make_unique<FileTransferState>();
        if (!folder) folder = [this] { return downloads.path(); };
        host = FileTransferCoordinator::create(runtime.pool(), *state, std::move(folder));
        // Comes before the sink is attached: attaching sends the hello, and its capabilities
        // depend on this setting.
        host->setTransferEnabled(enabled);
        host->attachSink(toController->sink());
        ASSERT_TRUE(toController->waitFor(isType("file:hello")));
    }

    // Only builds the path. The host makes the folder when an offer is accepted, so tests that
    // need something in it earlier create it themselves.
    fs::path incoming() const { return downloads.path() / "Korvalinth Incoming"; }

    // Applies every snapshot published so far (main-thread work runs in order).
    void settleUI() {
        bool reached = false;
        // The flag is queued behind the snapshots already posted, so once it is set they have been
        // applied.
        runtime::postToMainThread([&reached] { reached = true; });
        ASSERT_TRUE(pumpUntil([&] { return reached; }));
    }
    // Waits for the host's queue to pass everything queued so far, then
    // applies the published state.
    void settle() {
        sentUntilBarrier(sentCount());
        settleUI();
    }
    // Expects an idle screen: the given status, no waiting offer and no progress in either
    // direction. It therefore fits only after a transfer has ended. The barrier inside settle() is
    // refused and leaves the status text as it was.
    void expectScreen(const std::optional<std::string>& status, const char* label = "") {
        settle();
        EXPECT_EQ(state->statusText(), status) << label;
        EXPECT_FALSE(state->pendingOffer()) << label;
        EXPECT_FALSE(state->receiveProgress()) << label;
        EXPECT_FALSE(state->sendProgress()) << label;
    }

    // The last argument tells the host whether the message came as text (false) or as binary
    // (true). Control messages are text and chunks are binary.
    void say(bj::object message) {
        host->handleChannelMessage(*FileMessageCoding::encodeControl(std::move(message)), false);
    }
    // Passes seq and offset on unchecked, so a test can send chunks that do not fit together.
    void sayChunk(const std::string& id, std::int64_t seq, std::int64_t offset, std::string_view payload) {
        host->handleChannelMessage(*FileMessageCoding::encodeChunk(id, seq, offset, payload), true);
    }
    void offer(const std::string& id, std::int64_t size, const std::string& sha256, const std::string& name = "a.bin") {
        say({{"type", "file:offer"}, {"id", id}, {"size", size}, {"sha256", sha256}, {"name", name}});
    }
    // Makes the controller one the host will send to. Without this message sendFile makes no
    // offer. The defaults allow a full 65536-byte chunk and set no file size limit.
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
        // Size 0 keeps the barrier from ever waiting for the user, so it leaves no transfer
        // behind. The reason in the answer also tells the host's condition: "too_large" when idle,
        // "busy" when an offer waits, "disabled" when turned off.
        offer(id, 0, "x");
        EXPECT_TRUE(toController->waitFor([&](const ChannelMessage& m) {
            auto c = control(m);
            return c && str(*c, "id") == id;
        }));
        auto all = controls(toController->messages());
        std::vector<bj::object> before;
        // The barrier's own answer ends the list and is left out, so an empty result means the
        // host had nothing else to say.
        for (std::size_t i = from; i < all.size() && str(all[i], "id") != id; ++i) before.push_back(all[i]);
        return before;
    }
    std::size_t sentCount() const { return toController->messages().size(); }

    // Offers `bytes`, accepts as the user and waits for the acceptance.
    void acceptOffer(const std::string& id, const std::string& bytes, const std::string& name = "a.bin") {
        offer(id, static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes), name);
        // Shows that the host has taken in the offer and not answered it, which means it waits for
        // the user. Accepting with nothing waiting would do nothing, and the wait below would run
        // out.
        ASSERT_EQ(sentUntilBarrier(sentCount()).size(), 0u);
        host->acceptPendingOffer();
        ASSERT_TRUE(toController->waitFor(isType("file:accept", id)));
    }

    // Starts a send of `bytes` and waits for the host's offer; its id.
    std::string hostOffers(const std::string& bytes, const std::string& name = "out.bin") {
        writeFile(outbox.path() / name, bytes);
        // Keeps an offer from an earlier send on the same channel from ending the wait.
        const auto before = sentCount();
        host->sendFile(outbox.path() / name);
        EXPECT_TRUE(toController->waitUntil([&] {
            return controls(toController->messages()).size() > 0 && offersSince(before) > 0;
        }));
        // Runs to the end on purpose: when the channel holds offers from several sends, the last
        // one is the new one.
        for (const auto& m : controls(toController->messages())) {
            if (str(m, "type") == "file:offer") lastOfferId = str(m, "id");
        }
        return lastOfferId;
    }

    std::size_t offersSince(std::size_t from) const {
        // Counting runs over a copy, as the host may add messages meanwhile.
        const auto all = toController->messages();
        return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), isType("file:offer"));
    }

    // Headers of the chunks in the order they were sent, without their payload. Text messages are
    // skipped, since only binary ones can be decoded as chunks.
    std::vector<FileMessageCoding::ChunkHeader> framesSent() const {
        std::vector<FileMessageCoding::ChunkHeader> frames;
        for (const auto& m : toController->messages()) {
            if (m.isBinary) frames.push_back(FileMessageCoding::decodeChunk(m.bytes)->first);
        }
        return frames;
    }

    // Declared first and therefore destroyed last, after everything that uses its pool.
    runtime::Runtime runtime{2};
    TempFolder downloads;
    TempFolder outbox;
    // Keeps the channel of each start() until the test ends. The channels are held by pointer, so
    // growing the list does not move them.
    std::vector<std::unique_ptr<ChannelDirection>> directions;
    // The newest entry of directions, which owns it.
    ChannelDirection* toController = nullptr;
    // Replaced by each start(), so a test that connects to its signals has to do so after its last
    // start().
    std::unique_ptr<FileTransferState> state;
    std::shared_ptr<FileTransferCoordinator> host;
    // Never goes back, not even in start(), so each barrier id is used once and an old answer
    // cannot be taken for a new one.
    int barriers = 0;
    std::string lastOfferId;
};

TEST_F(ScriptedControllerTest, HelloAnnouncesCapabilitiesByPermission) {
    for (bool enabled : {true, false}) {
        start(enabled);
        auto hello = control(*toController->waitFor(isType("file:hello")));
        ASSERT_TRUE(hello);
        EXPECT_EQ(str(*hello, "id"), "session");
        EXPECT_EQ(str(*hello, "endpointRole"), "host");
        // A host with transfer turned off still says hello, but with an empty list instead of a
        // missing field.
        EXPECT_EQ(hello->at("capabilities"), enabled ? bj::value(bj::array{"send", "receive"}) : bj::value(bj::array{}));
        // 512 MiB, the same limit the host applies to offers and to its own files.
        EXPECT_EQ(hello->at("maxFileSize").as_int64(), 536870912);
        EXPECT_EQ(hello->at("maxMessageSize").as_int64(), 262144);
        EXPECT_EQ(hello->at("v").as_int64(), 1);
    }
}

// Looks for one entry with exactly this text in the rtc category. It pumps the main thread while
// looking, so a line that turns up a little later is still found; false means it never came.
bool logged(const std::string& message) {
    return pumpUntil([&] {
        const auto& entries = LogStore::shared().entries();
        return std::any_of(entries.begin(), entries.end(), [&](const LogStore::Entry& e) {
            return e.message == message && e.category == AppLogger::Category::rtc;
        });
    });
}

TEST_F(ScriptedControllerTest, HelloLogLines) {
    // Written by the host that the fixture's constructor started, with transfer turned on.
    EXPECT_TRUE(logged(R"(file:hello sent (host) caps=["send", "receive"])"));
    start(false);
    EXPECT_TRUE(logged("file:hello sent (host) caps=[]"));
    // The log shows the received capabilities sorted, not in the order sent, and the message size
    // with its fraction cut off.
    say({{"type", "file:hello"}, {"id", "session"}, {"capabilities", bj::array{"send", "receive"}},
         {"maxMessageSize", 262144.7}});
    EXPECT_TRUE(logged(R"(file:hello received caps=["receive", "send"] maxMsg=262144)"));
}

// Each case breaks one rule, or two to show which check comes first. The order is: missing or
// wrongly typed fields, then the switch, then the size, then the checksum. An offer that passes
// them all waits for the user.
TEST_F(ScriptedControllerTest, OfferChecksRunInOrder) {
    struct Case {
        const char* label;
        bool enabled;
        bj::object offer;
        std::string replyType;  // empty: no reply
        std::string replyValue;
        bool pending;
    };
    auto offerOf = [](bj::value size, std::string_view sha, bj::value name = bj::value("a.bin")) {
        return bj::object{{"type", "file:offer"}, {"id", "o1"}, {"size", size}, {"sha256", sha}, {"name", name}};
    };
    const std::string upper(64, 'A');
    // Fields that are missing or of the wrong type get no answer at all, even with transfer turned
    // off. Any number counts as a size, so 1e300 and values beyond int64 are refused as too large
    // and not ignored as malformed. 10.7 passes, and so does a checksum in capitals, while 63
    // digits or a "g" end in protocol_error.
    const Case cases[] = {
        {"no sha256, turned off", false, bj::object{{"type", "file:offer"}, {"id", "o1"}, {"size", 5}, {"name", "a"}}, "",
         "", false},
        {"numeric name", true, offerOf(5, zeros64, 7), "", "", false},
        {"text size", true, offerOf("5", zeros64), "", "", false},
        {"turned off", false, offerOf(5, zeros64), "file:reject", "disabled", false},
        {"turned off beats size", false, offerOf(0, "x"), "file:reject", "disabled", false},
        {"size 0", true, offerOf(0, zeros64), "file:reject", "too_large", false},
        {"size -1", true, offerOf(-1, zeros64), "file:reject", "too_large", false},
        {"size 536870913", true, offerOf(536870913, zeros64), "file:reject", "too_large", false},
        {"size 1e300", true, offerOf(1e300, zeros64), "file:reject", "too_large", false},
        {"size -1e300", true, offerOf(-1e300, zeros64), "file:reject", "too_large", false},
        {"size above int64", true, offerOf(18446744073709551615ull, zeros64), "file:reject", "too_large", false},
        {"size beats checksum", true, offerOf(0, "x"), "file:reject", "too_large", false},
        {"sha256 of 63", true, offerOf(5, std::string(63, '0')), "file:error", "protocol_error", false},
        {"sha256 with g", true, offerOf(5, std::string(63, '0') + "g"), "file:error", "protocol_error", false},
        {"size 536870912", true, offerOf(536870912, zeros64), "", "", true},
        {"fractional size", true, offerOf(10.7, zeros64), "", "", true},
        {"uppercase sha256", true, offerOf(5, upper), "", "", true},
    };
    for (const auto& c : cases) {
        start(c.enabled);
        // The hello from start() lies before this point and is not counted as a reply.
        const auto from = sentCount();
        say(c.offer);
        const auto sent = sentUntilBarrier(from);
        if (c.replyType.empty()) {
            EXPECT_TRUE(sent.empty()) << c.label;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.label;
            EXPECT_EQ(str(sent[0], "type"), c.replyType) << c.label;
            EXPECT_EQ(str(sent[0], "id"), "o1") << c.label;
            // A reject gives its cause in "reason", an error in "code".
            EXPECT_EQ(str(sent[0], c.replyType == "file:reject" ? "reason" : "code"), c.replyValue) << c.label;
        }
        // A waiting offer makes the barrier's answer "busy" and is on the screen.
        auto all = controls(toController->messages());
        EXPECT_EQ(str(all.back(), "reason") == "busy", c.pending) << c.label;
        settleUI();
        EXPECT_EQ(state->pendingOffer().has_value(), c.pending) << c.label;
        // An offer changes no status text, whether refused or waiting; the waiting one shows only
        // as the pending offer.
        EXPECT_EQ(state->statusText(), std::nullopt) << c.label;
    }
}

// Glare means that both sides have an offer out at once. The smaller id wins. A winning host
// rejects the incoming offer, and a losing one cancels its own and lets the incoming one wait.
// Equal ids cannot be told apart, so that case ends in protocol_error and neither transfer goes
// on.
TEST_F(ScriptedControllerTest, GlareResolvesByComparingIds) {
    helloReady();
    struct Case {
        const char* label;
        std::function<std::string(const std::string&)> incomingId;
        std::string expectType;  // what the host sends
        bool incomingWaits;      // the incoming offer waits for the user
        bool localSendGoesOn;
    };
    // The controller's id is chosen against the one the host drew: "~" sorts after letters and
    // digits, "!" before them.
    const Case cases[] = {
        {"same id", [](const std::string& local) { return local; }, "file:error", false, false},
        {"host id smaller", [](const std::string&) { return std::string("~later"); }, "file:reject", false, true},
        {"host id greater", [](const std::string&) { return std::string("!earlier"); }, "file:cancel", true, false},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        const auto localId = hostOffers(patternBytes(1000));
        const auto incomingId = c.incomingId(localId);
        // Taken after the host's own offer, so that only its reaction to the incoming one is
        // counted.
        const auto from = sentCount();
        offer(incomingId, 10, zeros64);
        // Matches by type alone, because the id in the reply is the host's in two cases and the
        // controller's in the third.
        auto reply = toController->waitFor([&](const ChannelMessage& m) {
            auto c2 = control(m);
            return c2 && str(*c2, "type") == c.expectType;
        });
        ASSERT_TRUE(reply) << c.label;
        auto message = *control(*reply);
        if (c.expectType == "file:error") {
            EXPECT_EQ(str(message, "id"), localId);
            EXPECT_EQ(str(message, "code"), "protocol_error");
        } else if (c.expectType == "file:reject") {
            EXPECT_EQ(str(message, "id"), incomingId);
            EXPECT_EQ(str(message, "reason"), "superseded");
        } else {
            EXPECT_EQ(str(message, "id"), localId);
            EXPECT_EQ(str(message, "reason"), "superseded");
        }
        // The local send goes on only when it won: an acceptance then starts chunks.
        say({{"type", "file:accept"}, {"id", localId}, {"chunkSize", 65536}});
        if (c.incomingWaits) {
            host->acceptPendingOffer();
            ASSERT_TRUE(toController->waitFor(isType("file:accept", incomingId))) << c.label;
        }
        const auto sent = sentUntilBarrier(from);
        settleUI();
        EXPECT_EQ(state->sendProgress().has_value(), c.localSendGoesOn) << c.label;
        EXPECT_EQ(state->statusText(), c.localSendGoesOn ? std::optional<std::string>("Sending out.bin\u2026")
                                       : c.incomingWaits ? std::optional<std::string>("Receiving a.bin\u2026")
                                                         : std::nullopt)
            << c.label;
        // All 1000 bytes fit into one chunk of 65536, so a surviving send shows exactly one frame.
        EXPECT_EQ(framesSent().size(), c.localSendGoesOn ? 1u : 0u) << c.label;
        // When the incoming offer wins, the host sends two messages, the cancel of its own offer
        // and then the acceptance. In the other cases there is only the reject or the error.
        EXPECT_EQ(sent.size(), c.incomingWaits ? 2u : 1u) << c.label;
    }
}

TEST_F(ScriptedControllerTest, BusyWhileTheHostSends) {
    helloReady();
    const auto localId = hostOffers(patternBytes(200000));
    say({{"type", "file:accept"}, {"id", localId}, {"chunkSize", 1000}});
    // The first chunk proves that the send has moved on from its offer, which is what sets this
    // apart from glare.
    ASSERT_TRUE(toController->waitFor([](const ChannelMessage& m) { return m.isBinary; }));
    // "x1" sorts after the host's id, so during an open offer it would be rejected as
    // "superseded". The reason "busy" shows that ids no longer count once chunks flow.
    offer("x1", 10, zeros64);
    auto reply = toController->waitFor(isType("file:reject", "x1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*control(*reply), "reason"), "busy");
}

// Each case sends a run of frames whose last one is wrong, and that one must end the whole
// receive. The host does not skip it or wait for a better one: it answers with an error, deletes
// the part file and shows the failure.
TEST_F(ScriptedControllerTest, ChunksMustArriveInOrder) {
    const auto bytes = patternBytes(3 * 65536 + 100);
    auto part = [](std::string_view b, std::size_t at, std::size_t n) { return std::string(b.substr(at, n)); };
    struct Frame {
        // seq and offset are what the chunk claims, from and size say which bytes it really
        // carries. Keeping them apart lets a case lie about its position while sending real data.
        std::string id;
        std::int64_t seq, offset;
        std::size_t from, size;
    };
    struct Case {
        const char* label;
        std::vector<Frame> frames;
        bool raw = false;  // the last frame is sent as undecodable bytes
    };
    // Each entry breaks one thing. "gap in offset" claims 65537 where 65536 is due, with the right
    // seq. "past the size" keeps seq and offset right but brings 196608 + 101 = 196709 bytes for a
    // file of 196708.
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
        // The part file exists from the acceptance on, before any chunk, so its absence at the end
        // means that it was removed.
        EXPECT_TRUE(fs::exists(partPath)) << c.label;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const auto& f = c.frames[i];
            if (c.raw && i + 1 == c.frames.size()) {
                host->handleChannelMessage(std::string(4, '\0'), true);
            } else {
                sayChunk(f.id, f.seq, f.offset, part(bytes, f.from, f.size));
            }
        }
        // Asks for "r1" also where the bad chunk was sent as "other": the error names the receive
        // it ends.
        auto error = toController->waitFor(isType("file:error", "r1"));
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(str(*control(*error), "code"), "protocol_error") << c.label;
        // Lets the host finish its queue, so that the part file's removal is not checked too
        // early.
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
    // Connected before the offer, so that the recorded lists start with the first change.
    QObject::connect(state.get(), &FileTransferState::receiveProgressChanged,
                     [&] { shown.push_back(state->receiveProgress()); });
    QObject::connect(state.get(), &FileTransferState::statusTextChanged, [&] { statuses.push_back(state->statusText()); });
    // 2.5 MiB, which is 40 chunks of 65536. Because it is no multiple of 1 MiB, the final progress
    // step is shorter than the others.
    const auto bytes = patternBytes(2621440);
    std::string upper = sha256Hex(bytes);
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
    // The checksum comes back in lower case although the offer had it in capitals, so the two are
    // compared without regard to case.
    EXPECT_EQ(str(done, "sha256"), sha256Hex(bytes));
    EXPECT_EQ(str(done, "savedAs"), "report.pdf");
    std::vector<std::int64_t> steps;
    for (const auto& m : controls(toController->messages())) {
        if (str(m, "type") == "file:progress") {
            steps.push_back(m.at("receivedBytes").as_int64());
            EXPECT_EQ(m.at("totalBytes").as_int64(), 2621440);
        }
    }
    // Two full steps of 1048576 and then the total. Sixteen chunks make one step, so 40 chunks
    // cause only three messages.
    EXPECT_EQ(steps, (std::vector<std::int64_t>{1048576, 2097152, 2621440}));
    EXPECT_EQ(readFile(incoming() / "report.pdf"), bytes);
    EXPECT_EQ(folderNames(incoming()), std::vector<std::string>{"report.pdf"});
    expectScreen("Received report.pdf");
    using P = FileTransferState::Progress;
    // The bar starts at 0 on acceptance, follows the same steps as the messages and is taken away
    // at the end.
    EXPECT_EQ(shown, (std::vector<std::optional<P>>{P{0, 2621440}, P{1048576, 2621440}, P{2097152, 2621440},
                                                    P{2621440, 2621440}, std::nullopt}));
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Receiving report.pdf\u2026", "Received report.pdf"}));
}

TEST_F(ScriptedControllerTest, PendingOfferShowsTheNameAsReceived) {
    const std::string name = "q3:rep\u202Etxt\n\n.exe";
    offer("n1", 10, zeros64, name);
    settle();
    ASSERT_TRUE(state->pendingOffer());
    EXPECT_EQ(*state->pendingOffer(), (FileTransferState::PendingOffer{"n1", "q3:reptxt.exe", 10}));
    host->acceptPendingOffer();
    ASSERT_TRUE(toController->waitFor(isType("file:accept", "n1")));
    settle();
    EXPECT_EQ(state->statusText(), "Receiving q3:reptxt.exe\u2026");
    // The name on disk is stricter than the one on screen: here the colon goes as well.
    EXPECT_TRUE(fs::exists(incoming() / TransferFiles::partFileName("q3reptxt.exe", "n1")));
}

// Accept, reject and cancel may come when there is nothing to decide, for instance after the
// transfer has just ended. They must neither send a message nor publish new state.
TEST_F(ScriptedControllerTest, DecisionsWithNothingWaitingChangeNothing) {
    settle();
    // Read after settling, since snapshots still on their way from start() would raise the number.
    const auto applied = state->appliedSeq();
    host->acceptPendingOffer();
    host->rejectPendingOffer();
    host->cancelActiveTransfer();
    EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
    settleUI();
    EXPECT_EQ(state->appliedSeq(), applied);
}

// The controller gets the same io_error whatever went wrong with the disk, while the user is told
// whether the folder or the file was the problem.
TEST_F(ScriptedControllerTest, AcceptanceFailsWhenTheFolderCannotBeUsed) {
    struct Case {
        const char* label;
        std::function<void(ScriptedControllerTest&)> prepare;
        std::string status;
    };
    // The first case starts a second host with a lookup that finds no folder. The second puts a
    // plain file in the folder's place. The third puts a folder in the part file's place and fills
    // it, as an empty one could simply be removed.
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
        // Clears what the case before put there, which may be a file or a folder.
        fs::remove_all(downloads.path() / "Korvalinth Incoming");
        start();
        // Follows start() because one of the cases replaces the host, and the offer has to reach
        // the new one.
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

TEST_F(ScriptedControllerTest, HostileNamesAndIdsStayInsideTheFolder) {
    struct Case {
        std::string id;
        std::string name;
        std::string saved;
    };
    // Both the name and the id reach the file system, the id through the part file's name. Slashes
    // and leading dots are dropped, so "../../x" is saved as "x". A name of 300 characters is cut
    // to 180 and loses its ending. The bytes E2 80 AE are the direction mark U+202E in UTF-8.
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
        // Nothing may appear beside the incoming folder.
        EXPECT_EQ(folderNames(downloads.path()), std::vector<std::string>{"Korvalinth Incoming"});
        fs::remove(incoming() / c.saved);
    }
}

// Anyone who can guess the part file's name could put a link there beforehand. The host must
// replace the link and not write through it.
TEST_F(ScriptedControllerTest, PlantedLinkAtThePartPathIsNotFollowed) {
    const auto bytes = patternBytes(500);
    fs::create_directories(incoming());
    // Placed in another temporary folder, so that a followed link would change a file outside the
    // incoming one.
    const auto victim = outbox.path() / "victim";
    writeFile(victim, "keep me");
    fs::create_symlink(victim, incoming() / TransferFiles::partFileName("a.bin", "s1"));
    acceptOffer("s1", bytes);
    sayChunk("s1", 0, 0, bytes);
    ASSERT_TRUE(toController->waitFor(isType("file:complete", "s1")));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(readFile(incoming() / "a.bin"), bytes);
    // Only the finished file remains, so neither the link nor a part file is left over.
    EXPECT_EQ(folderNames(incoming()), std::vector<std::string>{"a.bin"});
}

// Covers the ways an incoming transfer ends early, before and after acceptance. When the user ends
// it, the controller is told once. When the controller ends it or the host is reset, nothing is
// sent back.
TEST_F(ScriptedControllerTest, UserDecisionsAndControllerCancels) {
    struct Case {
        const char* label;
        bool accepted;                     // accept before acting
        std::function<void(ScriptedControllerTest&)> act;
        std::string expectType;            // what the host sends, empty for nothing
        std::string expectValue;
        std::optional<std::string> status;
    };
    // cancelActiveTransfer on a waiting offer does the same as declining it: a file:reject with
    // "user_rejected". Only a running receive gets a file:cancel. A reset leaves no status text,
    // as it is no outcome to report.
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
        const auto bytes = patternBytes(200000);
        offer("c1", static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes));
        if (c.accepted) {
            host->acceptPendingOffer();
            ASSERT_TRUE(toController->waitFor(isType("file:accept", "c1")));
            // One chunk of 200000 bytes, so the receive is under way with data in its part file
            // and far from finished.
            sayChunk("c1", 0, 0, std::string_view(bytes).substr(0, 65536));
        }
        // Taken after the acceptance, which would otherwise count as a reply to the action.
        const auto from = sentCount();
        c.act(*this);
        // After a reset the sink is gone: attach a fresh one to see the barrier.
        if (std::string(c.label) == "reset while receiving") {
            host->attachSink(toController->sink());
            ASSERT_TRUE(toController->waitUntil([&] { return sentCount() > from; }));
        }
        auto sent = sentUntilBarrier(from);
        // Attaching the sink again after the reset makes the host say hello once more, which is
        // not a reply to the action.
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
        // This chunk is exactly the next one due, as if it had been on its way when the transfer
        // ended. It must be dropped without an error.
        sayChunk("c1", 1, 65536, std::string_view(bytes).substr(65536, 65536));
        EXPECT_TRUE(sentUntilBarrier(sentCount()).empty()) << c.label;
    }
}

TEST_F(ScriptedControllerTest, TooMuchWaitingForTheDiskFailsTheReceive) {
    // While the host's queue is held up (its acceptance waits in the channel),
    // more than 16 MiB arrive as chunks or as text messages.
    struct Case {
        const char* label;
        bool binary;
    };
    for (const auto& c : {Case{"chunks", true}, Case{"text messages", false}}) {
        start();
        // 400 * 65536 = 26214400 bytes are offered, more than the test sends, so the receive
        // cannot fail for going past its size.
        offer("q1", 400 * 65536, zeros64);
        ASSERT_TRUE(sentUntilBarrier(sentCount()).empty()) << c.label;
        std::promise<void> release;
        // Holding back the acceptance blocks the host's queue inside its own send, so incoming
        // messages pile up behind it. The wait ends after 10 seconds at the latest, so a failed
        // test does not hang. The shared future lets the tap be copied.
        toController->setTap([held = release.get_future().share()](ChannelMessage m, const auto& deliver) {
            if (isType("file:accept")(m)) held.wait_for(10s);
            deliver(std::move(m));
        });
        host->acceptPendingOffer();
        const std::string payload(65000, 'q');
        // 300 messages with 65000 bytes of payload make 19500000 bytes, above the 16777216 of 16
        // MiB. The payload alone passes that mark with message 259.
        for (std::int64_t seq = 0; seq < 300; ++seq) {
            // The text variant carries its bulk in an extra field of a progress message, to show
            // that control messages count towards the limit as well as chunks.
            auto message = c.binary ? *FileMessageCoding::encodeChunk("q1", seq, seq * 65000, payload)
                                    : *FileMessageCoding::encodeControl(
                                          {{"type", "file:progress"}, {"id", "q1"}, {"padding", payload}});
            host->handleChannelMessage(std::move(message), c.binary);
        }
        // Checked while the queue is still held up, when it is at its fullest. What would go over
        // the limit is not queued.
        EXPECT_LE(host->queuedIncomingBytes(), FileTransferCoordinator::incomingQueueLimit) << c.label;
        // Only now can the host go on, and it reports the overflow after its acceptance.
        release.set_value();
        auto error = toController->waitFor(isType("file:error", "q1"));
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(str(*control(*error), "code"), "io_error") << c.label;
        // Taken out before the barrier, which needs the channel to pass messages on normally.
        toController->setTap({});
        sentUntilBarrier(sentCount());
        EXPECT_TRUE(folderNames(incoming()).empty()) << c.label;
        // The count drops just after the barrier's answer went out.
        EXPECT_TRUE(toController->waitUntil([&] { return host->queuedIncomingBytes() == 0; }, 2s)) << c.label;
    }
}

TEST_F(ScriptedControllerTest, AVerifiedFileThatCannotBeMovedIsKeptWhereTheStartUpCleanupLeavesIt) {
    // Every free name is taken, so the move fails after the checksum matched.
    fs::create_directories(incoming());
    // The last suffix is included, so the host finds no candidate left to try.
    for (int n = 0; n <= TransferFiles::maxNameSuffix; ++n) {
        writeFile(incoming() / TransferFiles::freeNameCandidate("a.bin", n), "");
    }
    const auto id = std::string("3f2c1a9e-7b4d-4e8f-9a0b-1c2d3e4f5a6b");
    // The kept file has its own ending, which tells it apart from a part file.
    const auto keptName = ".a.bin." + id + ".verified";
    const std::string logLine = "file rename failed: File exists; the received data is kept as " + keptName;
    // The log may hold lines from before, so the test compares counts and does not just look for
    // the text.
    const int loggedBefore = loggedTimes(logLine);
    const auto bytes = patternBytes(1000);
    acceptOffer(id, bytes);
    sayChunk(id, 0, 0, bytes);
    auto error = toController->waitFor(isType("file:error", id));
    ASSERT_TRUE(error);
    EXPECT_EQ(str(*control(*error), "code"), "io_error");
    EXPECT_EQ(readFile(incoming() / keptName), bytes);
    // The data is kept under the new name only, with no second copy as a part file.
    EXPECT_FALSE(fs::exists(incoming() / TransferFiles::partFileName("a.bin", id)));
    expectScreen("Transfer failed (received data kept as " + keptName + ")");
    EXPECT_EQ(loggedTimes(logLine) - loggedBefore, 1);
    // Without waiting, as the error has already arrived: a transfer must not end both ways.
    EXPECT_FALSE(toController->waitFor(isType("file:complete", id), 0ms));
    // The next run's removal of part files that a crash left keeps it.
    EXPECT_TRUE(TransferFiles::removeStalePartFiles(incoming(), std::chrono::system_clock::now() + 1h).empty());
    EXPECT_TRUE(fs::exists(incoming() / keptName));
}

// ---- sending ----

TEST_F(ScriptedControllerTest, SendNeedsAReadyControllerAndAFittingSize) {
    struct Case {
        const char* label;
        std::function<void(ScriptedControllerTest&)> hello;
        std::size_t fileSize;
        bool offered;
    };
    // Builds the function a case calls on the fixture. The values are copied into it, because they
    // are gone when the loop runs.
    auto hello = [](bj::value caps, bj::value maxMessageSize, bj::value maxFileSize = 0) {
        return [=](ScriptedControllerTest& t) {
            t.say({{"type", "file:hello"}, {"id", "session"}, {"capabilities", caps},
                   {"maxMessageSize", maxMessageSize}, {"maxFileSize", maxFileSize}});
        };
    };
    // Each refusal differs from a working hello or size in one point. The message size must be at
    // least 69632 and must be given. The controller's file size limit includes its own value, so
    // 1000 bytes pass and 1001 do not, and 0 switches it off. An empty file is never offered.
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
        // Counted before the send, so that an offer which should not be made cannot slip past the
        // check.
        const auto from = sentCount();
        host->sendFile(outbox.path() / "f.bin");
        if (c.offered) {
            auto offered = toController->waitFor(isType("file:offer"));
            ASSERT_TRUE(offered) << c.label;
            auto message = *control(*offered);
            EXPECT_EQ(str(message, "name"), "f.bin");
            EXPECT_EQ(message.at("size").as_int64(), static_cast<std::int64_t>(c.fileSize));
            EXPECT_EQ(str(message, "sha256"), sha256Hex(patternBytes(c.fileSize)));
            // The length of a UUID in its usual text form.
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
    // 3145728 / 65536 = 48. Completing before the last chunk would end the send and cut the
    // recorded progress short.
    ASSERT_TRUE(toController->waitUntil([&] { return framesSent().size() == 48; }));
    say({{"type", "file:complete"}, {"id", id}});
    expectScreen("Sent f.bin");
    using P = FileTransferState::Progress;
    // One step for each 1048576 bytes, that is 16 chunks, after a first one at 0.
    EXPECT_EQ(shown, (std::vector<std::optional<P>>{P{0, 3145728}, P{1048576, 3145728}, P{2097152, 3145728},
                                                    P{3145728, 3145728}, std::nullopt}));
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Preparing f.bin\u2026", "Offering f.bin\u2026",
                                                                  "Sending f.bin\u2026", "Sent f.bin"}));
}

TEST_F(ScriptedControllerTest, SendWithTransferTurnedOff) {
    start(false);
    // Rules out a missing hello as the cause, so the status text must come from the switch.
    helloReady();
    writeFile(outbox.path() / "f.bin", "x");
    host->sendFile(outbox.path() / "f.bin");
    EXPECT_TRUE(sentUntilBarrier(sentCount()).empty());
    expectScreen("File transfer is turned off");
}

// One transfer at a time: the offer the user has yet to decide on stays, and the local file is not
// queued for later.
TEST_F(ScriptedControllerTest, SendWhileAnOfferWaitsIsIgnored) {
    helloReady();
    offer("w1", 10, zeros64);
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
    // 536870912 bytes are 512 MiB, the largest size allowed; the first pair is one byte above.
    for (auto [size, offered] : {std::pair{536870913ull, false}, std::pair{536870912ull, true}}) {
        start();
        helloReady();
        const auto path = outbox.path() / "sparse.bin";
        { std::ofstream(path).close(); }
        // Sets the length without writing the data. Hashing still reads every byte, which is why
        // the offer gets 30 seconds.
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
    // From 1 to 65536 the controller may choose, and a fraction is cut off, so 1000.9 counts as
    // 1000. Anything else is a breach of protocol that ends the send before its first chunk.
    const Case cases[] = {
        {"65537", 65537, false}, {"0", 0, false}, {"text", "1000", false}, {"none", nullptr, false},
        {"1e300", 1e300, false}, {"1000.9", 1000.9, true},  {"1000", 1000, true},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        const auto id = hostOffers(patternBytes(2500));
        bj::object accept{{"type", "file:accept"}, {"id", id}};
        // A null entry leaves the field out altogether and does not send a null.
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
        // The last chunk carries only the 500 bytes left of 2500; its offset is still seq times
        // the chunk size.
        const std::vector<FileMessageCoding::ChunkHeader> expected{
            {id, 0, 0, 1000}, {id, 1, 1000, 1000}, {id, 2, 2000, 500}};
        EXPECT_EQ(framesSent(), expected) << c.label;
    }
}

TEST_F(ScriptedControllerTest, AcceptanceForAnotherIdOrWhileHashingIsIgnored) {
    helloReady();
    const auto id = hostOffers(patternBytes(2500));
    // An unknown id is ignored without a reply, and the offer stays open for the right acceptance.
    say({{"type", "file:accept"}, {"id", "other"}, {"chunkSize", 1000}});
    EXPECT_EQ(sentUntilBarrier(sentCount()).size(), 0u);
    EXPECT_TRUE(framesSent().empty());
    say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
    EXPECT_TRUE(toController->waitUntil([&] { return framesSent().size() == 3; }));
}

TEST_F(ScriptedControllerTest, BufferedAmountAboveFourMebibytesPausesThePump) {
    // The mark is 4 MiB: at 4194304 chunks still flow, at 4194305 they stop.
    for (auto [buffered, flows] : {std::pair{4194304ull, true}, std::pair{4194305ull, false}}) {
        start();
        helloReady();
        // Has to be in place before the acceptance, or the five small chunks would be gone before
        // the pump saw a full buffer.
        toController->setExtraBuffered(buffered);
        const auto id = hostOffers(patternBytes(5000));
        say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
        sentUntilBarrier(sentCount());
        // The time for a chunk to appear if the pump did not hold.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(framesSent().empty(), !flows);
        // Nothing tells the host about the change; its paused pump looks again by itself.
        toController->setExtraBuffered(0);
        EXPECT_TRUE(toController->waitUntil([&] { return framesSent().size() == 5; }));
    }
}

// A second brake beside the buffer: here the channel's buffer is empty, but too many bytes are not
// yet acknowledged by the other side.
TEST_F(ScriptedControllerTest, UnacknowledgedBytesAboveTheWindowPauseThePump) {
    const auto window = FileTransferCoordinator::unacknowledgedHighBytes;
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

// When the channel refuses a message, the host must not carry on as if it had gone out. It gives
// up the send, reports io_error if the channel still takes messages, and is ready for the next
// file.
TEST_F(ScriptedControllerTest, ARefusedSendEndsTheSendAsAnIoError) {
    // A 5000-byte file goes out in five chunks of 1000 bytes.
    struct Case {
        const char* label;
        std::optional<std::int64_t> refusedSeq;  // none: the offer is refused
        bool channelStaysFailed;                  // every later message is refused too
    };
    // Refusing chunk 2 leaves 0 and 1 on the channel, and refusing chunk 4 loses only the end of
    // the file. With a failed channel the error message is refused too, so only the screen and the
    // log tell of the failure.
    const Case cases[] = {
        {"offer", std::nullopt, false},           {"offer of a failed channel", std::nullopt, true},
        {"first chunk", 0, false},                {"middle chunk", 2, false},
        {"last chunk", 4, false},                 {"middle chunk of a failed channel", 2, true},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        // Remembers in failed that the chosen message has come by. A channel that stays failed
        // refuses everything from then on; otherwise only that one message is refused.
        toController->setRefuses([c, failed = false](const ChannelMessage& m) mutable {
            const bool picked = c.refusedSeq ? m.isBinary && FileMessageCoding::decodeChunk(m.bytes)->first.seq == *c.refusedSeq
                                             : isType("file:offer")(m);
            failed = failed || picked;
            return c.channelStaysFailed ? failed : picked;
        });
        writeFile(outbox.path() / "f.bin", patternBytes(5000));
        // Called directly because hostOffers would wait for an offer that some of the cases
        // refuse.
        host->sendFile(outbox.path() / "f.bin");
        if (c.refusedSeq) {
            auto offer = toController->waitFor(isType("file:offer"));
            ASSERT_TRUE(offer) << c.label;
            say({{"type", "file:accept"}, {"id", str(*control(*offer), "id")}, {"chunkSize", 1000}});
        }
        // The refused message, then the error (refused too by a failed channel).
        ASSERT_TRUE(toController->waitUntil([&] {
            return toController->refusedCount() == (c.channelStaysFailed ? 2u : 1u) &&
                   (c.channelStaysFailed || toController->waitFor(isType("file:error"), 0ms));
        })) << c.label;
        // Must come before expectScreen, whose barrier could never be answered on a channel that
        // still refuses.
        toController->setRefuses({});
        expectScreen("Transfer failed", c.label);
        std::vector<std::int64_t> seqs;
        for (const auto& frame : framesSent()) seqs.push_back(frame.seq);
        std::vector<std::int64_t> expected;
        // A refused offer allows no chunks at all, hence the 0.
        for (std::int64_t seq = 0; seq < c.refusedSeq.value_or(0); ++seq) expected.push_back(seq);
        EXPECT_EQ(seqs, expected) << c.label << ": nothing follows the refused chunk";
        const auto what = c.refusedSeq ? "chunk seq=" + std::to_string(*c.refusedSeq) : std::string("offer");
        EXPECT_TRUE(pumpUntil([&] {
            const auto& entries = LogStore::shared().entries();
            return std::any_of(entries.begin(), entries.end(), [&](const LogStore::Entry& e) {
                // Compares only the start of the line, because the id after it is drawn anew for
                // each send.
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

// The controller may declare the file complete while chunks are still held back. The host takes
// that as the end and does not send the rest.
TEST_F(ScriptedControllerTest, CompleteBeforeTheLastChunkEndsTheSend) {
    helloReady();
    // Keeps the pump paused, so that the completion is sure to come before the first chunk.
    toController->setExtraBuffered(FileTransferCoordinator::backpressureHighBytes + 1);
    const auto id = hostOffers(patternBytes(5000));
    say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
    say({{"type", "file:complete"}, {"id", id}});
    sentUntilBarrier(sentCount());
    toController->setExtraBuffered(0);
    // A paused pump would look again within this time and send if the ended send were still alive.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(framesSent().empty());
    // The host is idle again: a new offer waits for the user.
    const auto from = sentCount();
    offer("n1", 10, zeros64);
    EXPECT_TRUE(sentUntilBarrier(from).empty());
}

// The pump of a cancelled send may still have a retry pending when the next send starts. That
// retry must not send chunks for the new send before it is accepted, nor make it fail.
TEST_F(ScriptedControllerTest, PausedPumpOfAnEndedSendLeavesTheNextSendAlone) {
    helloReady();
    toController->setExtraBuffered(FileTransferCoordinator::backpressureHighBytes + 1);
    const auto first = hostOffers(patternBytes(5000), "first.bin");
    say({{"type", "file:accept"}, {"id", first}, {"chunkSize", 1000}});
    say({{"type", "file:cancel"}, {"id", first}, {"reason", "user_cancelled"}});
    // Offered while the buffer is still full, so that the first send's retries fall into the
    // second one's wait for acceptance.
    const auto second = hostOffers(patternBytes(5000), "second.bin");
    ASSERT_NE(first, second);
    toController->setExtraBuffered(0);
    std::this_thread::sleep_for(100ms);  // the first send's retries come due
    EXPECT_FALSE(toController->waitFor(isType("file:error"), 0ms));
    say({{"type", "file:accept"}, {"id", second}, {"chunkSize", 1000}});
    ASSERT_TRUE(toController->waitUntil([&] { return framesSent().size() == 5; }));
    // All five chunks belong to the second file, so nothing of the first was sent late.
    for (const auto& frame : framesSent()) EXPECT_EQ(frame.id, second);
}

TEST_F(ScriptedControllerTest, CancelWhileHashingSendsNothing) {
    helloReady();
    const auto big = outbox.path() / "big.bin";
    { std::ofstream(big).close(); }
    // Half a gibibyte takes long enough to hash that the cancel comes while the host is still at
    // it.
    fs::resize_file(big, 536870912);
    host->sendFile(big);
    host->cancelActiveTransfer();
    // The second send also shows that the host is free again straight after the cancel.
    const auto id = hostOffers(patternBytes(10), "small.bin");
    const auto sent = toController->messages();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isType("file:offer")), 1);
    // The controller never heard of the big file, so there is nothing to cancel on its side.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isType("file:cancel")), 0);
    EXPECT_FALSE(id.empty());
}

TEST_F(ScriptedControllerTest, ControllerEndsTheSend) {
    struct Case {
        const char* label;
        bj::object message;
        std::string status;
    };
    // The reason of a reject is shown to the user in brackets, with "?" when there is none. The
    // reason of a cancel and the code of an error stay off the screen.
    const Case cases[] = {
        {"reject", {{"type", "file:reject"}, {"reason", "user_rejected"}}, "File declined (user_rejected)"},
        {"reject without reason", {{"type", "file:reject"}}, "File declined (?)"},
        {"cancel", {{"type", "file:cancel"}, {"reason", "user_cancelled"}}, "Transfer cancelled by peer"},
        {"error", {{"type", "file:error"}, {"code", "io_error"}}, "Transfer failed"},
    };
    for (const auto& c : cases) {
        start();
        helloReady();
        // Holds back every chunk, so that the send is still open when the controller ends it.
        toController->setExtraBuffered(FileTransferCoordinator::backpressureHighBytes + 1);
        const auto id = hostOffers(patternBytes(5000));
        say({{"type", "file:accept"}, {"id", id}, {"chunkSize", 1000}});
        auto message = c.message;
        // Filled in here because the host draws its id only when it makes the offer.
        message["id"] = id;
        say(message);
        expectScreen(c.status, c.label);
        const auto from = sentCount();
        offer("after", 10, zeros64);
        EXPECT_TRUE(sentUntilBarrier(from).empty()) << c.label;  // idle: the offer waits
        toController->setExtraBuffered(0);
        std::this_thread::sleep_for(50ms);
        // With the buffer empty again, an ended send must not wake up and send its file after all.
        EXPECT_TRUE(framesSent().empty()) << c.label;
    }
}

}  // namespace
}  // namespace korvalinth::session
