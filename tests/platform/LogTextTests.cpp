/*
 * Runs tables of input, byte limit and expected output through logText and firstLineText, which
 * turn any bytes into one line of bounded size: the first by escaping, the second by replacing
 * characters and dropping later lines. Both loops also check the limit on each row, and a
 * shortened text ends in an ellipsis that counts towards it. LogRateLimit is taken through one
 * sequence on a clock the test moves by hand, so each stage depends on the lines admitted before
 * it.
 */
#include "platform/runtime/LogText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalinth::runtime {
namespace {

// A text, the most bytes it may take, and what it must become.
struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
};
// Takes three bytes in UTF-8, so a text cut at 128 bytes keeps at most 125 of its own.
const std::string ellipsis = "\u2026";

TEST(LogText, EscapesWhatCouldForgeALineAndCutsOnACharacter) {
    // A cut may end below the limit: with 10, "ab" and one escaped byte take 6 and the ellipsis 3,
    // while a second four-byte escape would make 13. The explicit length 12 keeps what follows the
    // NUL, where a plain literal would end.
    const std::vector<Case> cases{
        {"plain text stays", "mouseMove", 128, "mouseMove"},
        {"a newline cannot start a line",
         "x\n2026-01-01 00:00:00.000 [ERROR] [rtc] forged", 128, "x\\n2026-01-01 00:00:00.000 [ERROR] [rtc] forged"},
        {"C0 controls, DEL and backslash", std::string("a\0b\r\t\x1b[31m\x7f\\", 12), 128,
         "a\\x00b\\r\\t\\x1b[31m\\x7f\\\\"},
        {"UTF-8 stays, C1 controls and separators do not", "\u00e9t\u00e9\u0085\u2028\u202e\U0001F600", 128,
         "\u00e9t\u00e9\\u0085\\u2028\\u202e\U0001F600"},
        {"bytes that are not UTF-8", "\xff\xc3(\xed\xa0\x80\xf0\x9f\x98", 128, "\\xff\\xc3(\\xed\\xa0\\x80\\xf0\\x9f\\x98"},
        {"exactly the limit is not cut", std::string(128, 'a'), 128, std::string(128, 'a')},
        {"a long text is cut to the limit", std::string(262144, 'a'), 128, std::string(125, 'a') + ellipsis},
        {"the cut never splits a character", "ab" + std::string(10, '\xc3') + "\u00e9\u00e9\u00e9\u00e9", 10, "ab\\xc3" + ellipsis},
        {"nor an escape", "abcd\n\n\n", 9, "abcd\\n" + ellipsis},
        {"a multi-byte character at the cut", "abcde\u00e9\u00e9\u00e9", 9, "abcde" + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = logText(c.in, c.max);
        EXPECT_EQ(out, c.out);
        EXPECT_LE(out.size(), c.max);
        EXPECT_EQ(out.find('\n'), std::string::npos);
    }
}

TEST(FirstLineText, KeepsOneShortLineOfWhatAServerSent) {
    // The 299-byte first line fits in 300, but the mark for the dropped second line needs 3 bytes,
    // so only 297 stay.
    const std::vector<Case> cases{
        {"a short text stays", "Unauthorized", 300, "Unauthorized"},
        {"a trailing line break is no further line", "Unauthorized\r\n", 300, "Unauthorized"},
        {"only the first line, marked", "<html>\n<body>Bad gateway</body>", 300, "<html>" + ellipsis},
        {"controls and bidi overrides become spaces", "a\tb\x1b[31m\u202ec", 300, "a b [31m c"},
        {"bytes that are not UTF-8", "ok\xff!", 300, "ok\uFFFD!"},
        {"a long line is cut on a character", std::string(298, 'a') + "\u00e9\u00e9", 300, std::string(297, 'a') + ellipsis},
        {"a first line that fills the limit", std::string(299, 'a') + "\nmore", 300, std::string(297, 'a') + ellipsis},
        {"megabytes on one line", std::string(4 << 20, 'x'), 300, std::string(297, 'x') + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = firstLineText(c.in, c.max);
        EXPECT_EQ(out, c.out);
        EXPECT_LE(out.size(), c.max);
    }
}

TEST(LogRateLimit, LetsABurstOfAKindThroughPerWindowAndCountsTheRest) {
    std::chrono::steady_clock::time_point now{};
    LogRateLimit limit(3, std::chrono::seconds(60), [&] { return now; });
    std::vector<std::string> logged;
    auto offer = [&](std::string_view kind, std::string line) {
        if (auto out = limit.admit(kind, std::move(line))) logged.push_back(*out);
    };
    // Of 100 offers 3 pass, the third with the notice, and 97 are counted. The other kind has its
    // own count and still passes.
    for (int i = 0; i < 100; ++i) offer("invalid payload", "control: invalid payload");
    offer("unknown type", "control: ignore type=x");
    EXPECT_EQ(logged, (std::vector<std::string>{"control: invalid payload", "control: invalid payload",
                                                "control: invalid payload (more like this are not logged for 60 s)",
                                                "control: ignore type=x"}));
    logged.clear();
    now += std::chrono::seconds(61);
    offer("invalid payload", "control: invalid payload");
    EXPECT_EQ(logged, std::vector<std::string>{"control: invalid payload (97 more like this were not logged)"});
    logged.clear();
    // One line of this window is already used, so b is the third and c is dropped. reset() forgets
    // c as well: the next line reports nothing held back.
    offer("invalid payload", "a"), offer("invalid payload", "b"), offer("invalid payload", "c");
    limit.reset();
    offer("invalid payload", "new session");
    EXPECT_EQ(logged, (std::vector<std::string>{"a", "b (more like this are not logged for 60 s)", "new session"}));
}

}  // namespace
}  // namespace korvalinth::runtime
