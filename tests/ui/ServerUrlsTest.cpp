/*
 * Checks the rules for server addresses with tables of inputs and expected results: how typed text
 * is trimmed, which signalling URLs are accepted, and when an unencrypted address earns a warning.
 * Each table row goes through one free function and the checks name the input when they fail. The
 * functions work on strings alone, so no window, event loop or order of tests is involved.
 */
#include "ui/ServerUrls.h"

#include <gtest/gtest.h>

namespace korvalinth::ui {
namespace {

// Horizontal space includes the no-break space U+00A0 and the ideographic space U+3000, but not
// the newline, which stays even at the ends.
TEST(ServerUrlsTest, TrimmingRemovesHorizontalSpaceOnlyAtTheEnds) {
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"  wss://a.test  ", "wss://a.test"},
        {"\t\u00a0wss://a.test\u3000\t", "wss://a.test"},
        {" \t ", ""},
        {"\nwss://a.test\n", "\nwss://a.test\n"},
        {"wss://a.test/a b", "wss://a.test/a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimHorizontalSpace(QString::fromUtf8(c.text)), QString::fromUtf8(c.trimmed)) << c.text;
}

TEST(ServerUrlsTest, OnlyAbsoluteWebUrlsWithAHostAreAcceptedAndPlainOnesToOtherHostsWarned) {
    const struct {
        const char* text;
        bool accepted, warned;
    } cases[] = {
        {"https://signal.example.test", true, false},
        {"wss://signal.example.test:8443/socket", true, false},
        {"HTTPS://Signal.Example.Test/", true, false},
        {"http://signal.example.test", true, true},
        {"ws://10.0.0.5:8791", true, true},
        {"http://localhost:8791", true, false},
        {"ws://app.localhost", true, false},
        {"http://127.0.0.1:8791", true, false},
        {"http://127.8.9.10", true, false},
        {"ws://[::1]:8791", true, false},
        {"http://[::2]:8791", true, true},
        {"example.com", false, false},
        {"ftp://x", false, false},
        {"https://", false, false},
        {"https:///path", false, false},
        {"mailto:ada@example.test", false, false},
        {"https://exa mple.test", false, false},
        {"", false, false},
        {"file:///etc/passwd", false, false},
    };
    for (const auto& c : cases) {
        const ServerUrlVerdict verdict = checkSignalServerUrl(QString::fromUtf8(c.text));
        EXPECT_EQ(verdict.accepted, c.accepted) << c.text;
        // The error text is empty exactly when the URL is accepted, so a refusal always carries
        // its reason.
        EXPECT_EQ(verdict.error.isEmpty(), c.accepted) << c.text;
        EXPECT_EQ(!verdict.warning.isEmpty(), c.warned) << c.text;
    }
}

// Only a plain http URL with a host that is not this machine warns. Text that is no such URL, such
// as one without a scheme, stays silent.
TEST(ServerUrlsTest, ConsoleUrlsOfPlainHttpToAnotherHostAreWarned) {
    const struct {
        const char* text;
        bool warned;
    } cases[] = {
        {"http://console.example.test", true},
        {"HTTP://Console.Example.Test:8080/base", true},
        {"http://10.0.0.5:8790", true},
        {"http://[::2]:8790", true},
        {"https://console.example.test", false},
        {"http://localhost:8790", false},
        {"http://127.0.0.1:8790/", false},
        {"http://[::1]:8790", false},
        {"http://auth.localhost", false},
        {"ws://console.example.test", false},  // no console URL: the built-in console is used
        {"http:///base", false},
        {"console.example.test", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!consoleUrlWarning(QString::fromUtf8(c.text)).isEmpty(), c.warned) << c.text;
}

}  // namespace
}  // namespace korvalinth::ui
