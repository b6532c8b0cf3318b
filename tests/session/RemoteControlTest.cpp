#include "session/control/RemoteControl.h"

#include "core/logging/LogStore.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/DisplayLayout.h"
#include "platform/input/RecordingInjector.h"
#include "session/control/TextLimits.h"

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace korvalinth::session {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

const std::vector<display::Rect> kOneScreen{{0, 0, 1920, 1080}};
// The union is 3200 by 1080, but the right screen ends at y 1023. The point 2500,1050 is thus
// inside the union and on no screen, and the pointer table expects it to stay as it is.
const std::vector<display::Rect> kSideBySide{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
// The negative origin leaves room for x -10.5 to round to -11; on the single screen it would be
// clamped to 0 and the rounding would not show.
const std::vector<display::Rect> kScreenOnTheLeft{{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};

// One control message: {"v":2,"type":<type>, <fields>}.
std::string msg(std::string_view type, std::string_view fields = "") {
    // The fields go in as raw JSON, so the caller supplies the quotes and the commas between them.
    // Without fields, msg("ping") gives {"v":2,"type":"ping"}.
    std::string out = R"({"v":2,"type":")" + std::string(type) + '"';
    if (!fields.empty()) out += "," + std::string(fields);
    return out + "}";
}

// Grants the three capabilities that wheel, relative movement and clipboard messages depend on.
// Tests leave it out to see the refusal.
const std::string kHelloAll = msg("hello", R"("side":"sender","capabilities":["wheel","relativeMouse","clipboardText"])");
const std::string kHelloAllLog = R"(I v2 hello received from sender, caps=["wheel", "relativeMouse", "clipboardText"])";

std::string key(std::string_view type, std::string_view code, std::string_view extra = "") {
    std::string fields = R"("code":")" + std::string(code) + '"';
    if (!extra.empty()) fields += "," + std::string(extra);
    return msg(type, fields);
}
std::string down(std::string_view code, std::string_view extra = "") { return key("keyDown", code, extra); }
std::string up(std::string_view code, std::string_view extra = "") { return key("keyUp", code, extra); }

void pumpMainThread() {
    // Repeated because handling one posted event may post another, which a single round could
    // leave in the queue.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A RemoteControl over a recording injector, a fixed layout and a clipboard
// in memory, with a sender that keeps what it is given.
struct Harness {
    explicit Harness(std::vector<display::Rect> screens = kOneScreen) : layout(std::move(screens)) {
        // The queue is pumped before the log is cleared, so that lines still on their way from an
        // earlier test are wiped too and do not show up in this one.
        pumpMainThread();
        LogStore::shared().clear();
        control.attachSender({[this](const std::string& bytes, bool binary) {
                                  EXPECT_FALSE(binary);
                                  sent.push_back(bytes);
                                  return true;
                              },
                              [] { return std::uint64_t{0}; }});
    }

    void handle(const std::vector<std::string>& messages) {
        for (const auto& m : messages) control.handleControlMessage(m, false);
    }

    // The rtc log lines since the start, as "<level letter> <text>".
    Lines logs() {
        pumpMainThread();
        Lines lines;
        for (const auto& e : LogStore::shared().entries()) {
            if (e.category != AppLogger::Category::rtc) continue;
            // The level's number picks the letter, so 0 gives D, 1 gives I, 2 gives W and 3 gives
            // E. Changing the order of the levels would change the expected lines.
            lines.push_back(std::string(1, "DIWE"[static_cast<int>(e.level)]) + " " + e.message);
        }
        return lines;
    }

    input::RecordingInjector injector;
    display::FixedDisplayLayout layout;
    clipboard::MemoryClipboard clipboard;
    // Has to stay below the injector, the layout and the clipboard, as members are built in order
    // of declaration and this one is given all three.
    RemoteControl control{AppLogger::shared(), injector, layout, clipboard};
    Lines sent;
};

struct Case {
    const char* name;
    std::vector<std::string> messages;
    // Scroll amounts have the opposite sign to the message's deltas and are rounded away from zero
    // at halves: deltaY 120 gives v=-120, and deltaX 2.5 gives h=-3. Key events show the number
    // sent to the injector, such as 46 for KeyC.
    Lines events;
    Lines logs;
    std::vector<display::Rect> screens = kOneScreen;
};

// Without this, googletest would print a failing parameter as raw bytes or as its full content.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MessageTable : public ::testing::TestWithParam<Case> {};

// Both lists must match in full and in order, so an extra event or an unexpected warning fails the
// row. An empty list therefore states that nothing was posted or logged, which is how silent drops
// are told from reported ones.
TEST_P(MessageTable, PostsAndLogs) {
    const Case& c = GetParam();
    Harness h(c.screens);
    h.handle(c.messages);
    EXPECT_EQ(h.injector.takeEvents(), c.events);
    EXPECT_EQ(h.logs(), c.logs);
}

const std::string k4096(4096, 'x');

// The payload is checked before the version: {} lacks both type and version and is reported as
// invalid, not as a wrong version. A missing version counts as different from 2. The version is
// compared as a number, so 2.0 passes and the string "2" does not. An unknown type leaves a debug
// line, not a warning, and type names must match in case. The suffix function uses the row's name,
// so names must be unique within a table and hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Intake, MessageTable,
    ::testing::Values(
        Case{"NotJson", {"nope"}, {}, {"W control: invalid payload"}},
        Case{"TopLevelArray", {R"([{"v":2,"type":"mouseMove"}])"}, {}, {"W control: invalid payload"}},
        Case{"EmptyObject", {"{}"}, {}, {"W control: invalid payload"}},
        Case{"NoType", {R"({"v":2})"}, {}, {"W control: invalid payload"}},
        Case{"TypeNotString", {R"({"v":2,"type":5})"}, {}, {"W control: invalid payload"}},
        Case{"VersionOne", {R"({"type":"mouseMove","v":1,"x":1,"y":1,"seq":1})"}, {},
             {"W control: discard v != 2 (type=mouseMove)"}},
        Case{"VersionMissing", {R"({"type":"keyDown","code":"Enter"})"}, {}, {"W control: discard v != 2 (type=keyDown)"}},
        Case{"VersionAsString", {R"({"v":"2","type":"mode","input":"raw"})"}, {}, {"W control: discard v != 2 (type=mode)"}},
        Case{"VersionWrittenAsFraction", {R"({"v":2.0,"type":"mouseMove","x":1,"y":2,"seq":0})"}, {"move 1,2"}, {}},
        Case{"UnknownType", {msg("ping")}, {}, {"D control: ignore type=ping"}},
        Case{"TypeIsCaseSensitive", {msg("MouseMove", R"("x":1,"y":1,"seq":1)")}, {}, {"D control: ignore type=MouseMove"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sequence number must exceed the last accepted one: of 5, 5, 4, 6 the first and last pass.
// Numbers beyond a signed 64-bit integer are dropped, while its largest value passes and x is
// clamped to 1919, width minus one. Relative deltas stay unrounded (100 + 3.5 = 103.5) and may
// reach 4096 but not 4096.5. An unknown button is dropped silently before x and y are looked at; a
// known one without them is logged. Wheel modes 1 and 2 give lines, a missing or non-numeric mode
// gives pixels, and modes 3 and -1 are dropped.
INSTANTIATE_TEST_SUITE_P(
    Pointer, MessageTable,
    ::testing::Values(
        Case{"SequenceMustRise",
             {msg("mouseMove", R"("x":1,"y":1,"seq":5)"), msg("mouseMove", R"("x":2,"y":2,"seq":5)"),
              msg("mouseMove", R"("x":3,"y":3,"seq":4)"), msg("mouseMove", R"("x":4,"y":4,"seq":6)")},
             {"move 1,1", "move 4,4"},
             {}},
        Case{"SequenceMissingOrNegative",
             {msg("mouseMove", R"("x":1,"y":1)"), msg("mouseMove", R"("x":1,"y":1,"seq":-1)"),
              msg("mouseMove", R"("x":1,"y":1,"seq":"3")")},
             {},
             {}},
        Case{"HalvesRoundAwayFromZero", {msg("mouseMove", R"("x":-10.5,"y":10.5,"seq":0)")}, {"move -11,11"}, {},
             kScreenOnTheLeft},
        Case{"NumberAsStringIsNoNumber", {msg("mouseMove", R"("x":"10","y":1,"seq":0)")}, {}, {}},
        Case{"HugeNumbersAreNoNumbers",
             {msg("mouseMove", R"("x":1e300,"y":1,"seq":0)"), msg("mouseMove", R"("x":1,"y":1,"seq":1e300)"),
              msg("mouseMove", R"("x":1,"y":1,"seq":18446744073709551615)"),
              msg("mouseMove", R"("x":9223372036854775807,"y":-9223372036854775808,"seq":9223372036854775807)")},
             {"move 1919,0"},
             {}},
        Case{"ClampToTheOnlyScreen",
             {msg("mouseMove", R"("x":-50,"y":20,"seq":1)"), msg("mouseMove", R"("x":5000,"y":5000,"seq":2)")},
             {"move 0,20", "move 1919,1079"},
             {}},
        Case{"UncoveredPartOfTheUnionStays", {msg("mouseMove", R"("x":2500,"y":1050,"seq":1)")}, {"move 2500,1050"},
             {}, kSideBySide},
        Case{"RelativeNeedsTheCapability", {msg("mouseMoveRelative", R"("dx":1,"dy":1)")}, {},
             {"W mouseMoveRelative received without negotiated relativeMouse"}},
        Case{"RelativeMovesByExactDeltas",
             {kHelloAll, msg("mouseMove", R"("x":100,"y":100,"seq":0)"), msg("mouseMoveRelative", R"("dx":3.5,"dy":-2.5)")},
             {"move 100,100", "move 103.5,97.5"},
             {kHelloAllLog}},
        Case{"RelativeLimits",
             {kHelloAll, msg("mouseMove", R"("x":100,"y":100,"seq":0)"),
              msg("mouseMoveRelative", R"("dx":4096.5,"dy":0)"), msg("mouseMoveRelative", R"("dx":0,"dy":-4097)"),
              msg("mouseMoveRelative", R"("dx":"1","dy":0)"), msg("mouseMoveRelative", R"("dx":1)"),
              msg("mouseMoveRelative", R"("dx":4096,"dy":-4096)")},
             {"move 100,100", "move 1919,0"},
             {kHelloAllLog}},
        Case{"ButtonMovesThenPresses",
             {msg("mouseDown", R"("button":"left","x":10,"y":20)"), msg("mouseUp", R"("button":"middle","x":5000,"y":-3)")},
             {"move 10,20", "down left 10,20", "move 1919,0", "up center 1919,0"},
             {}},
        Case{"UnknownButtonDroppedBeforeXY", {msg("mouseDown", R"("button":"back")"), msg("mouseUp", R"("x":1,"y":1)")},
             {}, {}},
        Case{"ButtonWithoutXY",
             {msg("mouseDown", R"("button":"right","y":1)"), msg("mouseUp", R"("button":"left","x":1,"y":null)")},
             {},
             {"W mouseDown missing x/y, discarded", "W mouseUp missing x/y, discarded"}},
        Case{"WheelNeedsTheCapability", {msg("mouseWheel", R"("deltaX":0,"deltaY":1,"x":1,"y":1)")}, {},
             {"W mouseWheel received without negotiated wheel"}},
        Case{"WheelUnitsAndRounding",
             {kHelloAll, msg("mouseWheel", R"("deltaX":0,"deltaY":120,"deltaMode":0,"x":1,"y":2)"),
              msg("mouseWheel", R"("deltaX":2.5,"deltaY":0,"deltaMode":1,"x":1,"y":2)"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":-1,"deltaMode":2,"x":1,"y":2)"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":7,"deltaMode":"line","x":1,"y":2)"),
              msg("mouseWheel", R"("deltaX":-1000000,"deltaY":1000000,"x":1,"y":2)")},
             {"move 1,2", "scroll pixels v=-120 h=0", "move 1,2", "scroll lines v=0 h=-3", "move 1,2",
              "scroll lines v=1 h=0", "move 1,2", "scroll pixels v=-7 h=0", "move 1,2",
              "scroll pixels v=-1000000 h=1000000"},
             {kHelloAllLog}},
        Case{"WheelDropped",
             {kHelloAll, msg("mouseWheel", R"("deltaX":0,"deltaY":1,"deltaMode":3,"x":1,"y":1)"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":1,"deltaMode":-1,"x":1,"y":1)"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":1000000.5,"x":1,"y":1)"),
              msg("mouseWheel", R"("deltaY":1,"x":1,"y":1)"), msg("mouseWheel", R"("deltaX":0,"deltaY":1,"x":1)")},
             {},
             {kHelloAllLog, "W mouseWheel missing x/y, discarded"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Text mode, the starting mode, drops printable keys unless a shortcut modifier is held; Shift is
// not one. ControlLeft with altGraph true is not posted but is remembered: KeyQ is dropped at
// first, then posted once ShiftLeft has arrived without altGraph. Raw mode posts dead keys too,
// yet still drops a key text of 33 characters. A key-up for a held key is posted whatever the
// mode, the dead-key mark or altGraph say, so no key stays down on the host. Both Controls share
// one flag, so releasing the right one makes KeyA plain again.
INSTANTIATE_TEST_SUITE_P(
    Keys, MessageTable,
    ::testing::Values(
        Case{"TextModeDropsPlainPrintable", {down("KeyA"), up("KeyA")}, {}, {}},
        Case{"TextModeShortcut", {down("MetaLeft"), down("KeyC")}, {"key 125 down", "key 46 down"}, {}},
        Case{"TextModeShiftIsNoShortcut", {down("ShiftLeft"), down("KeyA")}, {"key 42 down"}, {}},
        Case{"TextModeNonPrintableAlwaysPosted", {down("Enter"), down("ArrowLeft"), down("F5")},
             {"key 28 down", "key 105 down", "key 63 down"}, {}},
        Case{"TextModeDeadKeyDropped", {down("ControlLeft"), down("KeyE", R"("key":"Dead")")}, {"key 29 down"}, {}},
        Case{"AltGraphRecordsAndSuppresses",
             {down("ControlLeft", R"("modifiers":{"altGraph":true})"), down("KeyQ"), down("ShiftLeft"), down("KeyQ")},
             {"key 42 down", "key 16 down"},
             {}},
        Case{"AltGraphNotBooleanIsFalse", {down("ControlLeft", R"("modifiers":{"altGraph":"yes"})"), down("KeyQ")},
             {"key 29 down", "key 16 down"}, {}},
        Case{"RawModePostsEverything",
             {msg("mode", R"("input":"raw")"), down("KeyA"), down("KeyB", R"("key":"Dead")")},
             {"key 30 down", "key 48 down"},
             {"I input mode \u2192 raw"}},
        Case{"ModeValueIsExact",
             {msg("mode", R"("input":"raw")"), msg("mode", R"("input":"TEXT")"), msg("mode"), down("KeyA")},
             {"key 30 down"},
             {"I input mode \u2192 raw"}},
        Case{"MetaAndOSShareAKey", {down("MetaLeft"), down("OSLeft"), down("OSRight")},
             {"key 125 down", "key 125 down", "key 126 down"}, {}},
        Case{"LinuxKeysForDesktopAliases",
             {down("PrintScreen"), down("ScrollLock"), down("Pause"), down("Insert"), down("NumLock"),
              down("ContextMenu")},
             {"key 99 down", "key 70 down", "key 119 down", "key 110 down", "key 69 down", "key 127 down"},
             {}},
        Case{"UnmappedCode", {down("Lang1")}, {}, {"W v2 unmapped code: Lang1"}},
        Case{"MissingCode", {msg("keyDown"), msg("keyUp", R"("code":5)")}, {},
             {"W v2 keyDown/Up missing code", "W v2 keyDown/Up missing code"}},
        Case{"KeyLengthInGraphemes",
             {msg("mode", R"("input":"raw")"), down("KeyA", R"("key":")" + std::string(33, 'a') + "\""),
              down("KeyB", R"("key":")" + std::string(32, 'b') + "\""),
              // 32 family emoji: 32 characters in 800 bytes.
              down("KeyC", [] {
                  std::string k = R"("key":")";
                  // One family is five code points of 4 + 3 + 4 + 3 + 4 = 18 bytes, so the loop
                  // builds 576 bytes. KeyC is posted because the limit of 32 counts what a reader
                  // sees as characters; counting bytes or code points would drop it.
                  for (int i = 0; i < 32; ++i) k += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
                  return k + "\"";
              }()),
              down("KeyD", R"("key":5)")},
             {"key 48 down", "key 46 down", "key 32 down"},
             {"I input mode \u2192 raw"}},
        // A key the host holds gets its key-up whatever the text-mode rules say.
        Case{"ShortcutReleasedInAnyOrder", {down("MetaLeft"), down("KeyC"), up("MetaLeft"), up("KeyC")},
             {"key 125 down", "key 46 down", "key 125 up", "key 46 up"}, {}},
        Case{"HeldInRawReleasedInText",
             {msg("mode", R"("input":"raw")"), down("KeyA"), msg("mode", R"("input":"text")"), up("KeyA")},
             {"key 30 down", "key 30 up"},
             {"I input mode \u2192 raw", "I input mode \u2192 text"}},
        Case{"HeldKeyReleasedDespiteDead", {down("ControlLeft"), down("KeyE"), up("KeyE", R"("key":"Dead")")},
             {"key 29 down", "key 18 down", "key 18 up"}, {}},
        Case{"HeldControlReleasedDespiteAltGraph",
             {down("ControlLeft"), up("ControlLeft", R"("modifiers":{"altGraph":true})"), down("KeyA")},
             {"key 29 down", "key 29 up"},
             {}},
        Case{"SharedFlagForLeftAndRight",
             {down("ControlLeft"), down("ControlRight"), up("ControlRight"), down("KeyA")},
             {"key 29 down", "key 97 down", "key 97 up"},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The text limit counts bytes and includes its end: 4096 are typed, while 4097 are refused whole
// instead of being cut. Raw mode ignores text, and empty or non-string text is dropped without a
// log line. A hello from side "receiver" grants nothing and is not logged. One capability that is
// not a string voids the whole list, so "wheel" beside 3 ends as caps=[]. A later hello replaces
// the earlier grants instead of adding to them, which is why wheel is refused after a hello that
// names just relativeMouse.
INSTANTIATE_TEST_SUITE_P(
    TextAndHello, MessageTable,
    ::testing::Values(
        Case{"TextTyped", {msg("textInput", R"("text":"Hello \ud83d\ude00")")}, {"text Hello \U0001F600"}, {}},
        Case{"TextLimit",
             {msg("textInput", R"("text":")" + k4096 + "\""), msg("textInput", R"("text":")" + k4096 + "y\"")},
             {"text " + k4096},
             {"W textInput too long (4097 bytes), discarded"}},
        Case{"TextIgnoredInRawMode", {msg("mode", R"("input":"raw")"), msg("textInput", R"("text":"a")")}, {},
             {"I input mode \u2192 raw"}},
        Case{"TextEmptyOrNotString", {msg("textInput", R"("text":"")"), msg("textInput", R"("text":5)")}, {}, {}},
        Case{"HelloFromReceiverIgnored",
             {msg("hello", R"("side":"receiver","capabilities":["wheel"])"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":1,"x":1,"y":1)")},
             {},
             {"W mouseWheel received without negotiated wheel"}},
        Case{"HelloWithANonStringCapability",
             {msg("hello", R"("side":"sender","capabilities":["wheel",3])"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":1,"x":1,"y":1)")},
             {},
             {"I v2 hello received from sender, caps=[]", "W mouseWheel received without negotiated wheel"}},
        Case{"LaterHelloReplaces",
             {kHelloAll, msg("hello", R"("side":"sender","capabilities":["relativeMouse"])"),
              msg("mouseWheel", R"("deltaX":0,"deltaY":1,"x":1,"y":1)")},
             {},
             {kHelloAllLog, R"(I v2 hello received from sender, caps=["relativeMouse"])",
              "W mouseWheel received without negotiated wheel"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both channels share one sequence: 1 is used up on the cursor channel, so 1 on the control
// channel is dropped and 2 passes.
TEST(RemoteControl, CursorAndControlChannelsAreAlike) {
    Harness h;
    h.control.handleControlMessage(msg("mouseMove", R"("x":1,"y":1,"seq":1)"), true);
    h.control.handleControlMessage(msg("mouseMove", R"("x":2,"y":2,"seq":1)"), false);
    h.control.handleControlMessage(msg("mouseMove", R"("x":3,"y":3,"seq":2)"), false);
    EXPECT_THAT(h.injector.takeEvents(), ElementsAre("move 1,1", "move 3,3"));
}

TEST(RemoteControl, ResetForgetsTheSequenceAndTheCapabilities) {
    Harness h;
    h.handle({kHelloAll, msg("mode", R"("input":"raw")"), msg("mouseMove", R"("x":1,"y":1,"seq":9)")});
    // Puts three things back to their start, one probe for each below: sequence 0 is accepted
    // after 9, relative movement is refused again, and KeyA is dropped because the mode is text
    // once more.
    h.control.resetPeerState(true);
    h.handle({msg("mouseMove", R"("x":2,"y":2,"seq":0)"), msg("mouseMoveRelative", R"("dx":1,"dy":1)"), down("KeyA")});
    EXPECT_THAT(h.injector.takeEvents(), ElementsAre("move 1,1", "move 2,2"));
    EXPECT_EQ(h.logs().back(), "W mouseMoveRelative received without negotiated relativeMouse");
}

TEST(RemoteControl, ReleaseAllLetsGoOfEverythingOnce) {
    Harness h;
    // With nothing held, a release posts no event and writes no line.
    h.handle({msg("releaseAll")});
    EXPECT_THAT(h.injector.takeEvents(), IsEmpty());
    EXPECT_THAT(h.logs(), IsEmpty());

    h.handle({down("MetaLeft"), down("Enter"), msg("mouseDown", R"("button":"right","x":7,"y":8)")});
    // Throws away the events of the presses, so the next comparison sees the releases alone.
    h.injector.takeEvents();
    h.injector.setPointerLocation({-40, 5000});  // where the pointer is, unclamped
    // Keys go up before buttons, and the button is released where the pointer is now, not at 7,8
    // where it was pressed. The second message finds nothing held, hence one log line for the two.
    h.handle({msg("releaseAll"), msg("releaseAll")});
    EXPECT_THAT(h.injector.takeEvents(), ElementsAre("key 28 up", "key 125 up", "up right -40,5000"));
    EXPECT_THAT(h.logs(), ElementsAre("I releaseAll 2 key(s) + 1 button(s)"));

    // The modifier flags went too: a printable key is no shortcut any more.
    h.handle({down("KeyC")});
    EXPECT_THAT(h.injector.takeEvents(), IsEmpty());
}

// A held key or button outlives the controller's last message by the limit
// at most; any message (a key's repeated keyDown, a move) keeps it held.
TEST(RemoteControl, HeldInputIsReleasedWhenTheControllerFallsSilent) {
    using std::chrono::steady_clock;
    Harness h;
    h.control.releaseIfUnattended(steady_clock::now() + RemoteControl::heldInputLimit);
    EXPECT_THAT(h.logs(), IsEmpty()) << "nothing held, nothing to release";

    h.handle({down("Backspace"), msg("mouseDown", R"("button":"left","x":7,"y":8)")});
    h.injector.takeEvents();
    const auto heard = steady_clock::now();
    h.control.releaseIfUnattended(heard + RemoteControl::heldInputLimit - std::chrono::milliseconds(100));
    EXPECT_THAT(h.injector.takeEvents(), IsEmpty());

    h.handle({down("Backspace")});  // the browser's repeat
    h.injector.takeEvents();
    h.control.releaseIfUnattended(heard + RemoteControl::heldInputLimit - std::chrono::milliseconds(1));
    EXPECT_THAT(h.injector.takeEvents(), IsEmpty());

    h.injector.setPointerLocation({30, 40});
    h.control.releaseIfUnattended(steady_clock::now() + RemoteControl::heldInputLimit);
    EXPECT_THAT(h.injector.takeEvents(), ElementsAre("key 14 up", "up left 30,40"));
    EXPECT_THAT(h.logs(), ElementsAre("W held input released: no message from the controller for 1000 ms",
                                      "I releaseAll 1 key(s) + 1 button(s)"));
    h.control.releaseIfUnattended(steady_clock::now() + 2 * RemoteControl::heldInputLimit);
    EXPECT_THAT(h.injector.takeEvents(), IsEmpty()) << "released once";
}

TEST(RemoteControl, WithoutPermissionInputAndClipboardAreRefused) {
    Harness h;
    h.handle({kHelloAll, down("ShiftLeft")});
    h.clipboard.setText("secret");
    // Withdrawing permission also lets go of what is held: ShiftLeft goes up here, and this
    // accounts for the one releaseAll line. The messages after it are dropped without a warning,
    // though the hello among them is still logged.
    h.control.resetPeerState(false);
    h.handle({kHelloAll, msg("mouseMove", R"("x":1,"y":1,"seq":1)"), down("Enter"), msg("textInput", R"("text":"a")"),
              msg("mouseMoveRelative", R"("dx":1,"dy":1)"), msg("clipboard:request"),
              msg("clipboard:set", R"("mime":"text/plain","text":"x")"), msg("releaseAll")});
    // Clipboard work would run here. Without this the checks on the clipboard and on the sent
    // messages would pass before anything had a chance to happen.
    pumpMainThread();
    EXPECT_THAT(h.injector.takeEvents(), ElementsAre("key 42 down", "key 42 up"));
    EXPECT_THAT(h.logs(), ElementsAre(kHelloAllLog, kHelloAllLog, "I releaseAll 1 key(s) + 0 button(s)"));
    EXPECT_EQ(h.clipboard.text(), "secret");
    EXPECT_THAT(h.sent, IsEmpty());
}

// Throws on text that is not JSON, so a malformed reply fails the test that reads it.
boost::json::object parsed(const std::string& bytes) { return boost::json::parse(bytes).as_object(); }

TEST(RemoteControl, HostHello) {
    using namespace std::chrono;
    Harness h(kSideBySide);
    // Milliseconds since the epoch, as in the hello's t. The upper bound below allows a minute, so
    // a slow machine does not fail the test.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    h.control.sendHello();
    ASSERT_EQ(h.sent.size(), 1u);
    auto hello = parsed(h.sent[0]);
    EXPECT_EQ(hello["v"], 2);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["side"], "receiver");
    EXPECT_EQ(hello["receiverPlatform"], "linux");
    EXPECT_EQ(hello["capabilities"],
              boost::json::parse(R"(["scancode","unicode","mode","wheel","relativeMouse","clipboardText"])"));
    // Frames from the primary's bottom-left corner, y upward.
    EXPECT_EQ(hello["screenBounds"],
              boost::json::parse(R"([{"x":0,"y":0,"w":1920,"h":1080},{"x":1920,"y":56,"w":1280,"h":1024}])"));
    EXPECT_GE(hello["t"].as_int64(), before);
    EXPECT_LE(hello["t"].as_int64(), before + 60000);

    h.control.resetPeerState(true);  // the sender goes with the peer
    // With no sender attached nothing goes out, yet the line is logged again, so the log alone
    // does not prove delivery.
    h.control.sendHello();
    EXPECT_EQ(h.sent.size(), 1u);
    const std::string line =
        R"(I v2 hello sent (capabilities=["scancode", "unicode", "mode", "wheel", "relativeMouse", "clipboardText"]))";
    EXPECT_THAT(h.logs(), ElementsAre(line, line));
}

TEST(RemoteControl, ClipboardSet) {
    Harness h;
    const std::string limit(65536, 'c');
    // The two messages ahead of the hello leave a single warning between them. After it, a mime
    // type other than text/plain and a missing text are dropped silently, so just the last message
    // reaches the clipboard.
    h.handle({msg("clipboard:set", R"("mime":"text/plain","text":"x")"),
              msg("clipboard:set", R"("mime":"text/plain","text":")" + limit + "d\""), kHelloAll,
              msg("clipboard:set", R"("mime":"text/html","text":"x")"), msg("clipboard:set", R"("mime":"text/plain")"),
              msg("clipboard:set", R"("mime":"text/plain","text":"h\u00e9llo \ud83d\udc68\u200d\ud83d\udc69")")});
    pumpMainThread();
    // The log counts this as 7 characters: five letters, a space and the joined couple as one.
    EXPECT_EQ(h.clipboard.text(), "h\u00e9llo \U0001F468\u200D\U0001F469");
    // Exactly 65536 bytes, the largest text that is accepted. It is sent after the first check so
    // that both results can be seen on the same clipboard.
    h.handle({msg("clipboard:set", R"("mime":"text/plain","text":")" + limit + "\"")});
    pumpMainThread();
    EXPECT_EQ(h.clipboard.text(), limit);
    EXPECT_THAT(h.logs(), ElementsAre("W clipboard:set received without negotiated clipboardText", kHelloAllLog,
                                      "D clipboard:set applied (7 chars)", "D clipboard:set applied (65536 chars)"));
}

TEST(RemoteControl, ClipboardRequest) {
    Harness h;
    h.clipboard.setText("abc");
    h.handle({msg("clipboard:request")});
    pumpMainThread();
    EXPECT_THAT(h.sent, IsEmpty());

    h.handle({kHelloAll, msg("clipboard:request")});
    // The request above is still queued. Clearing the clipboard and filling it again before the
    // pump shows that neither reply carries the "abc" that was there when the request came in.
    h.clipboard.clear();
    h.handle({msg("clipboard:request")});
    // 65535 bytes of 'a', then an 'e' whose combining accent crosses the limit.
    const std::string large = std::string(65535, 'a') + "e\u0301" + std::string(4000, 'z');
    h.clipboard.setText(large);  // read when the main thread runs the request
    pumpMainThread();
    ASSERT_EQ(h.sent.size(), 2u);
    auto first = parsed(h.sent[0]);
    EXPECT_EQ(first["type"], "clipboard:set");
    EXPECT_EQ(first["mime"], "text/plain");
    EXPECT_EQ(first["v"], 2);
    EXPECT_TRUE(first["t"].is_int64());
    // The e takes byte 65536 and its accent the two after it. The cut keeps the pair together, so
    // both go and 65535 bytes remain, one under the limit.
    EXPECT_EQ(first["text"].as_string(), std::string(65535, 'a'));
    EXPECT_EQ(parsed(h.sent[1])["text"].as_string(), std::string(65535, 'a'));
}

// An empty clipboard is still answered, with an empty text, so the peer is not left waiting. The
// single message also shows that the peer's hello brings no reply of its own.
TEST(RemoteControl, ClipboardRequestWithoutText) {
    Harness h;
    h.handle({kHelloAll, msg("clipboard:request")});
    pumpMainThread();
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(parsed(h.sent[0])["text"], "");
}

// The limit counts bytes and may be met exactly, but a character that does not fit goes as a
// whole. The couple takes 4 + 3 + 4 = 11 bytes, so with " x" the text has 13: a limit of 13 keeps
// it all, 12 loses the x, and 10 leaves nothing. graphemeCount() sees the couple, the space and
// the x as 3.
TEST(TextLimits, CutsOnGraphemeBoundaries) {
    EXPECT_EQ(truncatedUTF8("abc", 3), "abc");
    EXPECT_EQ(truncatedUTF8("ab\u00e9", 3), "ab");
    const std::string couple = "\U0001F468\u200D\U0001F469";  // one character of 11 bytes
    EXPECT_EQ(truncatedUTF8(couple + " x", 13), couple + " x");
    EXPECT_EQ(truncatedUTF8(couple + " x", 12), couple + " ");
    EXPECT_EQ(truncatedUTF8(couple + " x", 10), "");
    EXPECT_EQ(graphemeCount("\U0001F468\u200D\U0001F469 x"), 3u);
    EXPECT_EQ(graphemeCount(""), 0u);
}

}  // namespace
}  // namespace korvalinth::session
