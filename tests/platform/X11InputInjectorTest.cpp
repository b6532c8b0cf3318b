#include "platform/input/X11InputInjector.h"

#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/KeyCodes.h"
#include "platform/input/WheelClicks.h"
#include "support/XEventRecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <unicode/unistr.h>

namespace korvalinth::input {
namespace {

using Kind = testing::XInputEvent::Kind;
using ::testing::IsEmpty;

// A negative x means the position does not matter, and y is then ignored too. Positions below zero
// therefore cannot be searched for, which is enough for root window coordinates.
bool has(const std::vector<testing::XInputEvent>& events, Kind kind, unsigned detail, int x = -1, int y = -1) {
    return std::any_of(events.begin(), events.end(), [&](const testing::XInputEvent& e) {
        return e.kind == kind && e.detail == detail && (x < 0 || (e.x == x && e.y == y));
    });
}

// Keeps the order of arrival and any repeats, so comparing the result checks sequence and count as
// well as presence.
std::vector<unsigned> details(const std::vector<testing::XInputEvent>& events, Kind kind) {
    std::vector<unsigned> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e.detail);
    return out;
}

// The layout is declared before the injector because the injector's constructor takes it, and
// members are built in declaration order. The recorder exists before a test body injects anything.
class X11Injector : public ::testing::Test {
protected:
    display::XRandrDisplayLayout layout;
    X11InputInjector injector{layout};
    testing::XEventRecorder recorder;
};

TEST(XRandrDisplayLayout, ReportsTheTestScreen) {
    display::XRandrDisplayLayout layout;
    EXPECT_EQ(layout.screens(), (std::vector<display::Rect>{{0, 0, 1920, 1080}}));
}

TEST(DisplayLayout, SpacesFromThePrimaryScreen) {
    // Primary on the right of a taller screen that starts higher up.
    const std::vector<display::Rect> screens{{1280, 100, 1920, 1080}, {0, 0, 1280, 1400}};
    // The primary's origin is subtracted from both screens: 0 - 1280 = -1280 and 0 - 100 = -100
    // for the taller one.
    EXPECT_EQ(display::inDisplaySpace(screens),
              (std::vector<display::Rect>{{0, 0, 1920, 1080}, {-1280, -100, 1280, 1400}}));
    // Here y grows upwards from the primary's bottom edge. That edge is at 100 + 1080 = 1180 and
    // the taller screen ends at 1400, so its y is 1180 - 1400 = -220.
    EXPECT_EQ(display::asBottomLeftFrames(screens),
              (std::vector<display::Rect>{{0, 0, 1920, 1080}, {-1280, -220, 1280, 1400}}));
    EXPECT_THAT(display::inDisplaySpace({}), IsEmpty());
}

TEST_F(X11Injector, MovesAndReadsThePointer) {
    // Fractions go to the nearest pixel: 100.4 becomes 100 and 200.6 becomes 201, where truncation
    // would give 200.
    injector.movePointer({100.4, 200.6});
    ASSERT_TRUE(recorder.waitUntil([&] { return has(recorder.events(), Kind::motion, 0, 100, 201); }));
    EXPECT_EQ(injector.pointerLocation(), (Point{100, 201}));
}

TEST(X11InjectorOffset, PointsAreRelativeToThePrimaryScreen) {
    // A primary screen that starts at (200, 100) of the root window.
    display::FixedDisplayLayout layout({{200, 100, 800, 600}, {0, 0, 200, 600}});
    X11InputInjector injector(layout);
    testing::XEventRecorder recorder;
    injector.movePointer({-150, 20});
    // The recorder reports root window positions: 200 - 150 = 50 and 100 + 20 = 120. Reading the
    // pointer back must undo the same offset.
    ASSERT_TRUE(recorder.waitUntil([&] { return has(recorder.events(), Kind::motion, 0, 50, 120); }));
    EXPECT_EQ(injector.pointerLocation(), (Point{-150, 20}));
}

TEST_F(X11Injector, ButtonsAndWheel) {
    injector.movePointer({300, 400});
    injector.postButton(MouseButton::left, true, {300, 400});
    injector.postButton(MouseButton::left, false, {300, 400});
    injector.postButton(MouseButton::center, true, {300, 400});
    injector.postButton(MouseButton::center, false, {300, 400});
    injector.postButton(MouseButton::right, true, {300, 400});
    injector.postButton(MouseButton::right, false, {300, 400});
    ASSERT_TRUE(recorder.waitUntil([&] { return has(recorder.events(), Kind::buttonRelease, 3); }));
    EXPECT_TRUE(has(recorder.events(), Kind::buttonPress, 1, 300, 400));
    EXPECT_EQ(details(recorder.events(), Kind::buttonPress), (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(details(recorder.events(), Kind::buttonRelease), (std::vector<unsigned>{1, 2, 3}));
    recorder.clear();

    // Clicks go to buttons 4 to 7, at three lines a click; a huge scroll is cut.
    injector.scroll(ScrollUnit::lines, -3, 0);
    injector.scroll(ScrollUnit::lines, 3, 0);
    injector.scroll(ScrollUnit::lines, 0, 3);
    injector.scroll(ScrollUnit::lines, 0, -3);
    injector.scroll(ScrollUnit::pixels, -1000000000, 0);
    const std::size_t expected = 4 + X11InputInjector::kMaxWheelClicks;
    ASSERT_TRUE(recorder.waitUntil([&] { return details(recorder.events(), Kind::buttonRelease).size() == expected; }));
    auto clicks = details(recorder.events(), Kind::buttonPress);
    ASSERT_EQ(clicks.size(), expected);
    EXPECT_EQ(std::vector<unsigned>(clicks.begin(), clicks.begin() + 4), (std::vector<unsigned>{5, 4, 6, 7}));
    EXPECT_TRUE(std::all_of(clicks.begin() + 4, clicks.end(), [](unsigned b) { return b == 5; }));
}

TEST(WheelClicks, LinesAndPixelsMakeWholeClicksAndKeepTheRest) {
    struct Step {
        ScrollUnit unit;
        std::int32_t amount;
        std::int64_t clicks;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"three lines a click", {{ScrollUnit::lines, 3, 1}, {ScrollUnit::lines, -6, -2}, {ScrollUnit::lines, 9, 3}}},
        {"lines gather", {{ScrollUnit::lines, 1, 0}, {ScrollUnit::lines, 1, 0}, {ScrollUnit::lines, 2, 1},
                          {ScrollUnit::lines, 2, 1}}},
        {"a turn of lines starts afresh", {{ScrollUnit::lines, 2, 0}, {ScrollUnit::lines, -2, 0},
                                           {ScrollUnit::lines, -1, -1}}},
        {"a hundred pixels a click", {{ScrollUnit::pixels, 120, 1}, {ScrollUnit::pixels, 80, 1},
                                      {ScrollUnit::pixels, -250, -2}}},
        {"pixels gather, a turn starts afresh", {{ScrollUnit::pixels, -60, 0}, {ScrollUnit::pixels, -60, -1},
                                                 {ScrollUnit::pixels, 90, 0}, {ScrollUnit::pixels, 10, 1}}},
        {"units keep their own rest", {{ScrollUnit::pixels, 50, 0}, {ScrollUnit::lines, 2, 0},
                                       {ScrollUnit::pixels, 50, 1}, {ScrollUnit::lines, 1, 1}}},
        {"nothing is no click", {{ScrollUnit::lines, 0, 0}, {ScrollUnit::pixels, 0, 0}}},
    };
    for (const auto& c : cases) {
        WheelClicks wheel;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(wheel.clicks(c.steps[i].unit, c.steps[i].amount), c.steps[i].clicks) << c.name << ", step " << i;
    }
}

TEST_F(X11Injector, KeysArriveAsEvdevCodePlusEight) {
    injector.postKey(KEY_A, true);
    injector.postKey(KEY_A, false);
    injector.postKey(KEY_ENTER, true);
    injector.postKey(KEY_ENTER, false);
    ASSERT_TRUE(recorder.waitUntil([&] { return details(recorder.events(), Kind::keyRelease).size() == 2; }));
    // KEY_A is 30 and KEY_ENTER is 28 in the evdev headers, which gives 38 and 36.
    EXPECT_EQ(details(recorder.events(), Kind::keyPress), (std::vector<unsigned>{38, 36}));
    EXPECT_EQ(recorder.typed(), "a\n");
    EXPECT_THAT(recorder.keysDown(), IsEmpty());
}

// A held key repeats only as its presses come in: the server's own repeat is
// off for it while it is held, and back once it is released.
TEST_F(X11Injector, AHeldKeyRepeatsWithItsPressesOnly) {
    Display* observer = XOpenDisplay(nullptr);
    ASSERT_NE(observer, nullptr);
    const unsigned a = injector.keycodeFor(KEY_A);
    auto serverRepeats = [&] {
        XKeyboardState state{};
        XGetKeyboardControl(observer, &state);
        return (state.auto_repeats[a / 8] & (1 << (a % 8))) != 0;
    };
    ASSERT_TRUE(serverRepeats());
    injector.postKey(KEY_A, true);
    recorder.collectFor(std::chrono::milliseconds(900));  // past the server's repeat delay
    EXPECT_EQ(details(recorder.events(), Kind::keyPress), (std::vector<unsigned>{a}));
    EXPECT_FALSE(serverRepeats());
    injector.postKey(KEY_A, true);  // the controller's repeat
    injector.postKey(KEY_A, false);
    ASSERT_TRUE(recorder.waitUntil([&] { return details(recorder.events(), Kind::keyRelease).size() == 2; }));
    EXPECT_EQ(details(recorder.events(), Kind::keyPress), (std::vector<unsigned>{a, a}));
    EXPECT_EQ(recorder.typed(), "aa");
    EXPECT_THAT(recorder.keysDown(), IsEmpty());
    EXPECT_TRUE(serverRepeats());
    XCloseDisplay(observer);
}

TEST_F(X11Injector, TypesAnyUnicodeText) {
    const std::u32string text = U"Hello, мир, 你好, 😀 ÄÖü \tok";
    injector.typeText(text);
    injector.typeText(U"мир мир");  // the same characters again, on the keycodes they already have
    const std::string expected = "Hello, мир, 你好, 😀 ÄÖü okмир мир";
    // Sizes are in UTF-8 bytes, not characters. The wait looks at length only; the comparison
    // below checks the contents.
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.typed().size() >= expected.size(); }))
        << recorder.typed();
    EXPECT_EQ(recorder.typed(), expected);
    EXPECT_THAT(recorder.keysDown(), IsEmpty());
}

// Caps Lock on (the controller's CapsLock key reaches the host in text mode),
// Shift held by the controller, or both: the text arrives as sent, and the
// keyboard is left as it was.
TEST_F(X11Injector, TypesTheTextAsSentWhateverTheModifiers) {
    Display* observer = XOpenDisplay(nullptr);
    ASSERT_NE(observer, nullptr);
    auto lockedMods = [&] {
        XkbStateRec state{};
        XkbGetState(observer, XkbUseCoreKbd, &state);
        return static_cast<unsigned>(state.locked_mods);
    };
    auto toggleCapsLock = [&] {
        injector.postKey(KEY_CAPSLOCK, true);
        injector.postKey(KEY_CAPSLOCK, false);
    };
    const unsigned shift = injector.keycodeFor(KEY_LEFTSHIFT);
    auto shiftDown = [&] {
        const auto down = recorder.keysDown();
        return std::find(down.begin(), down.end(), shift) != down.end();
    };
    const struct {
        const char* name;
        bool capsLock;
        bool shiftHeld;
    } cases[] = {{"Caps Lock", true, false}, {"Shift held", false, true}, {"both", true, true}, {"neither", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.capsLock) toggleCapsLock();
        if (c.shiftHeld) injector.postKey(KEY_LEFTSHIFT, true);
        ASSERT_TRUE(recorder.waitUntil([&] { return ((lockedMods() & LockMask) != 0) == c.capsLock; }));
        recorder.clear();

        injector.typeText(U"Ab/7é");
        EXPECT_TRUE(recorder.waitUntil([&] { return recorder.typed().size() >= std::strlen("Ab/7é"); }));
        recorder.collectFor(std::chrono::milliseconds(50));
        EXPECT_EQ(recorder.typed(), "Ab/7é");
        EXPECT_EQ((lockedMods() & LockMask) != 0, c.capsLock);
        EXPECT_EQ(shiftDown(), c.shiftHeld);

        if (c.shiftHeld) injector.postKey(KEY_LEFTSHIFT, false);
        if (c.capsLock) toggleCapsLock();
        ASSERT_TRUE(recorder.waitUntil([&] { return (lockedMods() & LockMask) == 0 && !shiftDown(); }));
    }
    XCloseDisplay(observer);
}

TEST_F(X11Injector, ManyDistinctCharactersCycleThroughTheSpareKeycodes) {
    // Far more characters outside the keymap than the server has spare keycodes.
    std::u32string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 200; ++c) text += c;
    std::string expected;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), 200).toUTF8String(expected);
    // Typing runs on its own thread because it has to pace itself while this thread reads the
    // events.
    std::thread typist([&] { injector.typeText(text); });
    // A client that reads its events only every 20 ms still sees each
    // character: a spare keeps its character for kSpareReuseDelay.
    static_assert(X11InputInjector::kSpareReuseDelay > std::chrono::milliseconds(20));
    const bool typed = recorder.waitUntil([&] { return recorder.typed().size() >= expected.size(); },
                                          std::chrono::seconds(20), std::chrono::milliseconds(20));
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    typist.join();
    ASSERT_TRUE(typed) << recorder.typed();
    EXPECT_EQ(recorder.typed(), expected);

    // IntlRo, IntlYen and F19 have no symbols in the US layout, yet they are
    // keys of the controller: no character ever lands on them.
    recorder.clear();
    for (std::uint16_t code : {KEY_RO, KEY_YEN, KEY_F19}) {
        injector.postKey(code, true);
        injector.postKey(code, false);
    }
    ASSERT_TRUE(recorder.waitUntil([&] { return details(recorder.events(), Kind::keyRelease).size() == 3; }));
    EXPECT_EQ(recorder.typed(), "");
}

TEST_F(X11Injector, EveryDomCodeHasAKeyOfTheServer) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // A component mask of 0 fetches the description without its maps; only the keycode range and,
    // from the next call, the key names are needed.
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    ASSERT_NE(keyboard, nullptr);
    ASSERT_EQ(XkbGetNames(display, XkbKeyNamesMask, keyboard), Success);
    ASSERT_EQ(keyCodeTable().size(), 118u);
    for (const KeyCodeEntry& entry : keyCodeTable()) {
        const unsigned keycode = injector.keycodeFor(entry.evdevCode);
        // These two must be assertions, since the keycode indexes the names array right after
        // them.
        ASSERT_GE(keycode, keyboard->min_key_code) << entry.domCode;
        ASSERT_LE(keycode, keyboard->max_key_code) << entry.domCode;
        const char* name = keyboard->names->keys[keycode].name;
        // A key name fills up to four bytes and has no terminating zero when it uses them all, so
        // its length has to be bounded.
        EXPECT_EQ(std::string_view(name, strnlen(name, XkbKeyNameLength)), entry.xkbName) << entry.domCode;
    }
    XkbFreeKeyboard(keyboard, 0, True);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace korvalinth::input
