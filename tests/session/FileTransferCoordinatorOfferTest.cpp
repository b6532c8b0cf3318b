// The greeting both sides exchange, the checks an incoming offer passes and
// what happens when both sides offer at once.

#include "FileTransferCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace transfertest;

// Turning transfers off empties the capabilities, but the greeting is still sent and still names
// the limits, 512 MiB for a file and 256 KiB for a message.
TEST_F(ScriptedControllerTest, HelloAnnouncesCapabilitiesByPermission) {
    for (bool enabled : {true, false}) {
        start(enabled);
        auto hello = control(*toController->waitFor(isType("file:hello")));
        ASSERT_TRUE(hello);
        EXPECT_EQ(str(*hello, "id"), "session");
        EXPECT_EQ(str(*hello, "endpointRole"), "host");
        EXPECT_EQ(hello->at("capabilities"), enabled ? bj::value(bj::array{"send", "receive"}) : bj::value(bj::array{}));
        EXPECT_EQ(hello->at("maxFileSize").as_int64(), 536870912);
        EXPECT_EQ(hello->at("maxMessageSize").as_int64(), 262144);
        EXPECT_EQ(hello->at("v").as_int64(), 1);
    }
}

// Pumps the event loop while it looks, since an entry may reach the store after the call that
// logged it. The whole text and the rtc category must match; the result is false if pumpUntil
// gives up.
bool logged(const std::string& message) {
    return pumpUntil([&] {
        const auto& entries = LogStore::shared().entries();
        return std::any_of(entries.begin(), entries.end(), [&](const LogStore::Entry& e) {
            return e.message == message && e.category == AppLogger::Category::rtc;
        });
    });
}

// The first line checked comes from the fixture's own start, with transfers on; the second needs a
// restart with them off.
TEST_F(ScriptedControllerTest, HelloLogLines) {
    EXPECT_TRUE(logged(R"(file:hello sent (host) caps=["send", "receive"])"));
    start(false);
    EXPECT_TRUE(logged("file:hello sent (host) caps=[]"));
    // The capabilities are logged in sorted order and not as received, and the fractional limit
    // 262144.7 is cut to 262144.
    say({{"type", "file:hello"}, {"id", "session"}, {"capabilities", bj::array{"send", "receive"}},
         {"maxMessageSize", 262144.7}});
    EXPECT_TRUE(logged(R"(file:hello received caps=["receive", "send"] maxMsg=262144)"));
}

// Shows the order by offers with two faults. A missing or wrongly typed field is dropped without a
// reply, even when transfers are off; then come the permission, the size and last the checksum.
// Only an offer that passes all of them waits for the user.
TEST_F(ScriptedControllerTest, OfferChecksRunInOrder) {
    struct Case {
        const char* label;
        bool enabled;
        bj::object offer;
        std::string replyType;  // empty: no reply
        std::string replyValue;
        bool pending;
    };
    // Fills in a valid id and name, so that a case differs from a good offer only in what it
    // passes.
    auto offerOf = [](bj::value size, std::string_view sha, bj::value name = bj::value("a.bin")) {
        return bj::object{{"type", "file:offer"}, {"id", "o1"}, {"size", size}, {"sha256", sha}, {"name", name}};
    };
    const std::string upper(64, 'A');
    // 536870912 is the last size to pass and 536870913 the first to fail. 1e300, -1e300 and
    // 18446744073709551615 do not fit into a signed 64-bit integer, so they have to be refused
    // before any conversion. A fractional size such as 10.7 is accepted, and so are uppercase hex
    // digits.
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
        const auto from = sentCount();
        say(c.offer);
        const auto sent = sentUntilBarrier(from);
        if (c.replyType.empty()) {
            EXPECT_TRUE(sent.empty()) << c.label;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.label;
            EXPECT_EQ(str(sent[0], "type"), c.replyType) << c.label;
            EXPECT_EQ(str(sent[0], "id"), "o1") << c.label;
            // A reject carries its cause in "reason", an error in "code".
            EXPECT_EQ(str(sent[0], c.replyType == "file:reject" ? "reason" : "code"), c.replyValue) << c.label;
        }
        // A waiting offer makes the barrier's answer "busy" and is on the screen.
        auto all = controls(toController->messages());
        EXPECT_EQ(str(all.back(), "reason") == "busy", c.pending) << c.label;
        settleUI();
        // Read only after the UI has settled, since the offer reaches the state later than the
        // host's answer reaches the channel.
        EXPECT_EQ(state->pendingOffer().has_value(), c.pending) << c.label;
        EXPECT_EQ(state->statusText(), std::nullopt) << c.label;
    }
}

// Both sides have an offer open, and the smaller id wins. If the host's is smaller, it rejects the
// incoming offer and goes on; if it is greater, it cancels its own and lets the other wait. Equal
// ids cannot be ordered, so both offers end with protocol_error.
TEST_F(ScriptedControllerTest, GlareResolvesByComparingIds) {
    helloReady();
    struct Case {
        const char* label;
        std::function<std::string(const std::string&)> incomingId;
        std::string expectType;  // what the host sends
        bool incomingWaits;      // the incoming offer waits for the user
        bool localSendGoesOn;
    };
    // In ASCII "~" comes after letters, digits and hyphens and "!" before them, so these ids fall
    // on the wanted side of a host id made of such characters, whatever it is.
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
        const auto from = sentCount();
        offer(incomingId, 10, zeros64);
        // Waits by type alone; the id is checked below, because a cancel names the host's own
        // offer and a reject the incoming one.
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
        // 1000 bytes fit into one chunk of 65536, so the winning send shows as exactly one frame,
        // and a send that lost shows none.
        EXPECT_EQ(framesSent().size(), c.localSendGoesOn ? 1u : 0u) << c.label;
        // Counts from before the incoming offer: the answer to the clash, and the acceptance as
        // well if the incoming offer was taken.
        EXPECT_EQ(sent.size(), c.incomingWaits ? 2u : 1u) << c.label;
    }
}

// Ids are compared only while both sides are still offering. Once chunks flow, the incoming offer
// is turned down as "busy" and not as "superseded".
TEST_F(ScriptedControllerTest, BusyWhileTheHostSends) {
    helloReady();
    const auto localId = hostOffers(patternBytes(200000));
    say({{"type", "file:accept"}, {"id", localId}, {"chunkSize", 1000}});
    // Seeing a first chunk proves that the acceptance was handled before the new offer goes out.
    ASSERT_TRUE(toController->waitFor([](const ChannelMessage& m) { return m.isBinary; }));
    offer("x1", 10, zeros64);
    auto reply = toController->waitFor(isType("file:reject", "x1"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*control(*reply), "reason"), "busy");
}

}  // namespace
}  // namespace korvalinth::session
