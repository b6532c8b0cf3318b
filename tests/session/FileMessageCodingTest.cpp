/*
 * Checks FileMessageCoding by encoding and decoding file-transfer messages and comparing the
 * results with literal expectations. Control messages are JSON texts. A chunk is a binary frame: a
 * four-byte big-endian header length, a JSON header, then the payload bytes. The helpers at the
 * top build texts and frames by hand, so that input the encoders refuse to produce can still reach
 * the decoders. Refusal is an empty optional, and many tests are tables whose rows sit on either
 * side of a limit. The last tests cover the cleaning of file names and the repair of UTF-8.
 */
#include "session/filetransfer/FileMessageCoding.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
namespace coding = FileMessageCoding;

// A text message of exactly `total` bytes: an offer padded through an extra key.
std::string controlOfSize(std::size_t total) {
    // `total` must be at least the combined length of head and tail: the subtraction is unsigned,
    // so a smaller value would wrap to a huge padding length.
    const std::string head = R"({"v":1,"type":"file:offer","id":"a","pad":")";
    const std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// The length prefix is written from the real header size, so a header may be malformed while its
// prefix stays right. The high byte goes first: a header of 4097 bytes (0x1001) gets the prefix 00
// 00 10 01.
std::string frameWithHeader(const std::string& header, std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(header.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                      static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
    return frame + header + std::string(payload);
}

// `fields` goes in as raw JSON text, so a case can leave out a key or write a number such as 1e300
// or 0.5 exactly as it should arrive.
std::string chunkHeader(const std::string& fields) {
    return R"({"v":1,"type":"file:chunk","id":"abc",)" + fields + "}";
}

TEST(FileMessageCodingTest, ReadIntegerTakesWholeNumbersThatFit) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The rule is about value, not spelling: 1.0 counts as 1, while 1.5 does not.
    // 9223372036854775808 is one above INT64_MAX; the parser still holds it as an unsigned
    // integer, so it must be refused rather than wrapped to a negative number. 1e300 is whole but
    // far outside the range, and converting such a double to int64 would be undefined.
    const Case cases[] = {
        {"1", 1},
        {"1.0", 1},
        {"-3", -3},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"1.5", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = bj::parse(c.json);
        EXPECT_EQ(coding::readInteger(&value), c.expected) << c.json;
    }
    // A null pointer is what if_contains returns for an absent key, so a missing field reads the
    // same as one of the wrong type.
    EXPECT_EQ(coding::readInteger(nullptr), std::nullopt);
}

TEST(FileMessageCodingTest, DecodeControlAcceptsOnlyFileProtocolObjects) {
    struct Case {
        std::string text;
        bool decodes;
    };
    // Rows cover version, type, id, outer shape and size. The version must be a number equal to 1,
    // so 1.0 passes but "1" and true do not. file:chunk is refused here because chunks travel as
    // binary frames. The row ending in "a" lacks its closing brace. The size limit is inclusive:
    // 65536 bytes decode, 65537 do not.
    const Case cases[] = {
        {R"({"v":1,"type":"file:offer","id":"a"})", true},
        {R"({"v":1.0,"type":"file:offer","id":"a","name":"x"})", true},
        {R"({"v":2,"type":"file:offer","id":"a"})", false},
        {R"({"v":"1","type":"file:offer","id":"a"})", false},
        {R"({"v":true,"type":"file:offer","id":"a"})", false},
        {R"({"type":"file:offer","id":"a"})", false},
        {R"({"v":1,"type":"file:offer"})", false},
        {R"({"v":1,"type":"file:offer","id":7})", false},
        {R"({"v":1,"type":"file:chunk","id":"a"})", false},
        {R"({"v":1,"type":"file:unknown","id":"a"})", false},
        {R"({"v":1,"id":"a"})", false},
        {R"([{"v":1,"type":"file:offer","id":"a"}])", false},
        {R"("file:offer")", false},
        {R"({"v":1,"type":"file:offer","id":"a")", false},
        {controlOfSize(65536), true},
        {controlOfSize(65537), false},
    };
    for (const auto& c : cases) {
        // The text is cut in the failure message because two rows are about 64 KiB long.
        EXPECT_EQ(coding::decodeControl(c.text).has_value(), c.decodes) << c.text.substr(0, 80);
    }
    for (const auto& type : coding::controlTypes()) {
        EXPECT_TRUE(coding::decodeControl(R"({"v":1,"id":"a","type":")" + type + "\"}")) << type;
    }
    // The exact count also keeps the loop above from passing on an empty list.
    EXPECT_EQ(coding::controlTypes().size(), 8u);
}

TEST(FileMessageCodingTest, DecodeControlKeepsEveryKey) {
    auto decoded = coding::decodeControl(R"({"v":1,"type":"file:accept","id":"a","chunkSize":65536,"x":[1]})");
    ASSERT_TRUE(decoded);
    // The five keys are v, type, id, chunkSize and the unknown x: decoding checks the envelope but
    // does not drop what it does not know.
    EXPECT_EQ(decoded->size(), 5u);
    EXPECT_EQ(decoded->at("chunkSize").as_int64(), 65536);
}

TEST(FileMessageCodingTest, EncodeControlSetsVersionAndBoundsSize) {
    // The caller's v of 7 must be replaced: the decoded message has version 1, so callers cannot
    // send another version by mistake.
    auto text = coding::encodeControl({{"type", "file:hello"}, {"id", "session"}, {"v", 7}});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);
    auto decoded = coding::decodeControl(*text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->at("v").as_int64(), 1);

    // {"type":"file:offer","id":"a","pad":"…","v":1} written compactly.
    const std::size_t overhead = std::string(R"({"type":"file:offer","id":"a","pad":"","v":1})").size();
    // The limit applies to the finished text, including the version that the encoder adds. The
    // overhead is 45 bytes, so 65491 padding characters give exactly 65536 bytes and one more is
    // refused.
    auto padded = [&](std::size_t total) {
        return coding::encodeControl(
            {{"type", "file:offer"}, {"id", "a"}, {"pad", std::string(total - overhead, 'x')}});
    };
    ASSERT_TRUE(padded(65536));
    EXPECT_EQ(padded(65536)->size(), 65536u);
    EXPECT_FALSE(padded(65537));

    // NaN has no JSON form and \xff is never valid in UTF-8, so both must fail here instead of
    // becoming a text the peer cannot parse.
    EXPECT_FALSE(coding::encodeControl({{"type", "file:progress"}, {"id", "a"}, {"x", std::nan("")}}));
    EXPECT_FALSE(coding::encodeControl({{"type", "file:offer"}, {"id", "a"}, {"name", "bad\xff"}}));
}

TEST(FileMessageCodingTest, ChunkRoundTripsAndBoundsPayload) {
    const std::string payload(1000, 'p');
    auto frame = coding::encodeChunk("abc", 3, 196608, payload);
    ASSERT_TRUE(frame);
    auto decoded = coding::decodeChunk(*frame);
    ASSERT_TRUE(decoded);
    // The size of 1000 is never passed in; the encoder takes it from the payload. The offset is
    // that of chunk 3 when chunks are 65536 bytes: 3 * 65536 = 196608.
    EXPECT_EQ(decoded->first, (coding::ChunkHeader{"abc", 3, 196608, 1000}));
    EXPECT_EQ(decoded->second, payload);

    // A payload holds 1 to 65536 bytes; an empty one is refused as well as one that is too long.
    EXPECT_FALSE(coding::encodeChunk("abc", 0, 0, ""));
    EXPECT_FALSE(coding::encodeChunk("abc", 0, 0, std::string(65537, 'p')));
    auto largest = coding::encodeChunk("abc", 0, 0, std::string(65536, 'p'));
    ASSERT_TRUE(largest);
    // The two low bytes of the prefix are enough, as a header of at most 4096 bytes leaves the
    // upper two zero. The casts to uint8_t matter: where char is signed, a byte above 0x7F would
    // otherwise extend its sign into the sum.
    const std::size_t n = (std::uint8_t((*largest)[2]) << 8) | std::uint8_t((*largest)[3]);
    EXPECT_EQ(largest->size(), 4 + n + 65536);
    EXPECT_EQ(coding::decodeChunk(*largest)->first.size, 65536);
    // The id alone pushes the header past the 4096 bytes that decodeChunk accepts, so encoding has
    // to fail.
    EXPECT_FALSE(coding::encodeChunk(std::string(5000, 'i'), 0, 0, "p"));
}

TEST(FileMessageCodingTest, DecodeChunkRefusesMalformedFrames) {
    // Pads a header to exactly `total` bytes with an ignored key.
    auto headerOfSize = [](std::size_t total) {
        // The 2 subtracted below is the closing quote and brace.
        const std::string head = R"({"v":1,"type":"file:chunk","id":"abc","seq":0,"offset":0,"size":1,"pad":")";
        return head + std::string(total - head.size() - 2, 'x') + "\"}";
    };
    struct Case {
        const char* label;
        std::string frame;
        bool decodes;
    };
    // Each refused row aims at one rule and keeps the rest consistent where it can. "size 65537"
    // really carries 65537 bytes, so only the limit can refuse it, and "size 0" comes with an
    // empty payload. "header cut short" keeps 20 bytes, 4 of prefix and 16 of header, so the
    // prefix promises more than the frame holds. The payload must match the declared size exactly,
    // neither 9 nor 11 bytes for 10.
    const Case cases[] = {
        {"valid", frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":10)"), std::string(10, 'p')), true},
        {"header 4096", frameWithHeader(headerOfSize(4096), "p"), true},
        {"header 4097", frameWithHeader(headerOfSize(4097), "p"), false},
        {"zero length", std::string(4, '\0') + "{}", false},
        {"under four bytes", std::string(3, '\0'), false},
        {"header cut short", frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":1)"), "").substr(0, 20),
         false},
        {"payload 9 of 10", frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":10)"), std::string(9, 'p')),
         false},
        {"payload 11 of 10",
         frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":10)"), std::string(11, 'p')), false},
        {"size 0", frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":0)"), ""), false},
        {"size 65537",
         frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":65537)"), std::string(65537, 'p')), false},
        {"seq -1", frameWithHeader(chunkHeader(R"("seq":-1,"offset":0,"size":1)"), "p"), false},
        {"offset -1", frameWithHeader(chunkHeader(R"("seq":0,"offset":-1,"size":1)"), "p"), false},
        {"offset 0.5", frameWithHeader(chunkHeader(R"("seq":0,"offset":0.5,"size":1)"), "p"), false},
        {"offset 1e300", frameWithHeader(chunkHeader(R"("seq":0,"offset":1e300,"size":1)"), "p"), false},
        {"seq above int64", frameWithHeader(chunkHeader(R"("seq":9223372036854775808,"offset":0,"size":1)"), "p"),
         false},
        {"size 1.0", frameWithHeader(chunkHeader(R"("seq":0,"offset":0,"size":1.0)"), "p"), true},
        {"no seq", frameWithHeader(chunkHeader(R"("offset":0,"size":1)"), "p"), false},
        {"v 2", frameWithHeader(R"({"v":2,"type":"file:chunk","id":"a","seq":0,"offset":0,"size":1})", "p"), false},
        {"type offer", frameWithHeader(R"({"v":1,"type":"file:offer","id":"a","seq":0,"offset":0,"size":1})", "p"),
         false},
        {"numeric id", frameWithHeader(R"({"v":1,"type":"file:chunk","id":1,"seq":0,"offset":0,"size":1})", "p"),
         false},
        {"header array", frameWithHeader("[1]", "p"), false},
        {"header not JSON", frameWithHeader("{nope", "p"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(coding::decodeChunk(c.frame).has_value(), c.decodes) << c.label;
}

TEST(FileMessageCodingTest, SanitizeFileNameTable) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                                      // 8 bytes
    const std::string cjk = "\xE6\x96\x87";                                                           // 3 bytes
    const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";                                 // 8 bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string label;
        std::string input;
        std::string expected;
    };
    // Two limits apply, 180 visible characters and 200 bytes, and a cut never splits a character.
    // 66 CJK characters take 198 bytes and a 67th would need 201; 11 families also take 198, and
    // 25 flags exactly 200. An extension survives the cut: 65 * 3 + 4 = 199. Trimming must also
    // follow the cut, since 179 letters and two spaces cut to 180 would end in a space. Some
    // literals are split because a hex escape takes in every hex digit that follows: "\x7fd" would
    // be one escape.
    const Case cases[] = {
        {"spaces around", "  report.pdf  ", "report.pdf"},
        {"no-break and ideographic spaces", "\xC2\xA0report.pdf\xE3\x80\x80", "report.pdf"},
        {"leading dots", "..hidden", "hidden"},
        {"line feed", "line\ntwo", "linetwo"},
        {"tab, CR, DEL", "a\tb\rc\x7f" "d", "abcd"},
        {"forbidden characters", "a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},
        {"path climbing", "../../x", "x"},
        {"absolute path", "/etc/passwd", "etcpasswd"},
        {"NUL inside", std::string("evil\0.exe.txt", 13), "evil.exe.txt"},
        {"bidi override", "invoice\xE2\x80\xAEtxt.exe", "invoicetxt.exe"},
        {"bidi isolates and marks", "a\xE2\x81\xA6" "b\xE2\x81\xA9\xE2\x80\x8F" "c", "abc"},
        {"C1 control", "a\xC2\x85" "b", "ab"},
        {"empty", "", "untitled"},
        {"spaces only", "   ", "untitled"},
        {"dots only", "...", "untitled"},
        {"forbidden only", "/:*?", "untitled"},
        {"dots and spaces in turn", ". . x", "x"},
        {"hidden name behind a space", ". .bashrc", "bashrc"},
        {"dot names behind a space", ". ..", "untitled"},
        {"no-break spaces between dots", "\xC2\xA0.\xC2\xA0..profile ", "profile"},
        {"inner space and dot stay", "a . .b", "a . .b"},
        {"spaces exposed by cut", std::string(179, 'a') + "  b", std::string(179, 'a')},
        {"200 ASCII characters", std::string(200, 'a'), std::string(180, 'a')},
        {"keeps inner dots and unicode", "r\xC3\xA9sum\xC3\xA9 v1.2.pdf", "r\xC3\xA9sum\xC3\xA9 v1.2.pdf"},
        {"200 CJK characters", repeat(cjk, 200), repeat(cjk, 66)},
        {"180 emoji sequences", repeat(family, 180), repeat(family, 11)},
        {"long name keeps extension", repeat(cjk, 100) + ".pdf", repeat(cjk, 65) + ".pdf"},
        {"flags are not split", repeat(flag, 30), repeat(flag, 25)},
        {"skin-tone emoji count once", repeat(thumbs, 25), repeat(thumbs, 25)},
        {"decomposed accents stay whole", repeat("e\xCC\x81", 70), repeat("e\xCC\x81", 66)},
    };
    for (const auto& c : cases) {
        const auto result = coding::sanitizeFileName(c.input);
        EXPECT_EQ(result, c.expected) << c.label;
        // Checked for every row, so that a wrong expectation cannot hide a name over the byte
        // limit.
        EXPECT_LE(result.size(), coding::maxNameBytes) << c.label;
    }
}

// displayName removes controls and direction marks but keeps colons, slashes, outer spaces and
// dots, so its result is for showing and not for naming a file. filterNameCharacters drops the
// forbidden characters too.
TEST(FileMessageCodingTest, DisplayNameDropsOnlyHidingCharacters) {
    EXPECT_EQ(coding::displayName("in\xE2\x80\xAEvoice:txt.exe"), "invoice:txt.exe");
    EXPECT_EQ(coding::displayName("a\xC2\x9B" "b/c"), "ab/c");
    EXPECT_EQ(coding::displayName("photo\n\n\n\r\t\x7F.jpg.exe"), "photo.jpg.exe");
    EXPECT_EQ(coding::displayName(" .a b. "), " .a b. ");
    EXPECT_EQ(coding::filterNameCharacters("id/\x01:x"), "idx");
}

// "bad\xC3" ends in a lead byte without its continuation. Repair puts U+FFFD (EF BF BD) in place
// of the bad byte and keeps the text around it.
TEST(FileMessageCodingTest, Utf8Repair) {
    EXPECT_TRUE(coding::isValidUtf8("r\xC3\xA9sum\xC3\xA9"));
    EXPECT_FALSE(coding::isValidUtf8("bad\xC3"));
    EXPECT_FALSE(coding::isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_EQ(coding::toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(FileMessageCodingTest, ConstantSetsAreSafeOnFirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            EXPECT_EQ(coding::forbiddenNameCharacters().size(), 9u);
            EXPECT_EQ(coding::sanitizeFileName(" a:b "), "ab");
        });
    }
    // Every thread must be joined before the vector goes away, because destroying a joinable
    // std::thread ends the process.
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace korvalinth::session
