// RemoteControl over the real X11 injector, display layout and clipboard,
// under the test environment's Xvfb.

#include "session/control/RemoteControl.h"

#include "platform/clipboard/Clipboard.h"
#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/X11InputInjector.h"
#include "support/RunOnMain.h"
#include "support/XEventRecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <QCoreApplication>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace korvalinth::session {
namespace {

using Kind = testing::XInputEvent::Kind;
using ::testing::IsEmpty;

// Builds one protocol message as JSON text. `fields` is spliced in raw after the type, so it must
// be a valid run of JSON members without braces: `"dx":1` gives {"v":2,"type":"...","dx":1}, and
// an empty string adds no stray comma.
std::string msg(std::string_view type, std::string_view fields = "") {
    std::string out = R"({"v":2,"type":")" + std::string(type) + '"';
    if (!fields.empty()) out += "," + std::string(fields);
    return out + "}";
}

// Keeps the order in which the events were recorded, so comparing the result with a literal vector
// checks sequence as well as content.
std::vector<unsigned> details(const std::vector<testing::XInputEvent>& events, Kind kind) {
    std::vector<unsigned> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e.detail);
    return out;
}

// The condition never holds, so the main loop is pumped for the whole period; the timeout is the
// intended way out.
void pumpFor(std::chrono::milliseconds period) {
    testing::pumpUntil([] { return false; }, period);
}

// Sets up a controller that has already said hello with its capabilities, so each test starts with
// the message it is about. Replies are collected in `sent`, and effects on the X server are
// watched through `recorder`.
class RemoteControlOnX11 : public ::testing::Test {
protected:
    RemoteControlOnX11() {
        control.attachSender({[this](const std::string& bytes, bool) {
                                  std::lock_guard guard(sentLock);
                                  sent.push_back(bytes);
                                  return true;
                              },
                              [] { return std::uint64_t{0}; }});
        control.handleControlMessage(
            msg("hello", R"("side":"sender","capabilities":["wheel","relativeMouse","clipboardText"])"), false);
    }
    // The X server outlives the fixture, so a key or button still down after a failed assertion
    // must be let go before the next test.
    ~RemoteControlOnX11() override { control.releaseAll(); }

    void handle(std::initializer_list<std::string> messages) {
        for (const auto& m : messages) control.handleControlMessage(m, false);
    }
    // Returns a copy made under the lock, so callers can look through it while the sender callback
    // goes on appending.
    std::vector<std::string> sentMessages() {
        std::lock_guard guard(sentLock);
        return sent;
    }

    // Declaration order matters: the injector is built from the layout, and `control` from the
    // injector, layout and clipboard. Members are destroyed in reverse, so `control` goes before
    // the objects it was given.
    display::XRandrDisplayLayout layout;
    input::X11InputInjector injector{layout};
    clipboard::QtClipboard clipboard;
    RemoteControl control{AppLogger::shared(), injector, layout, clipboard};
    testing::XEventRecorder recorder;
    std::mutex sentLock;
    std::vector<std::string> sent;
};

TEST_F(RemoteControlOnX11, PointerLandsWhereTheClampSays) {
    handle({msg("mouseMove", R"("x":5000,"y":-50,"seq":1)")});
    // Each axis is clamped by itself: x 5000 becomes 1919, the last column of a display 1920 wide,
    // and y -50 becomes 0.
    ASSERT_TRUE(recorder.waitUntil([&] { return injector.pointerLocation() == input::Point{1919, 0}; }));
    handle({msg("mouseMove", R"("x":640,"y":480,"seq":2)"), msg("mouseMoveRelative", R"("dx":3.5,"dy":-2.5)")});
    // 640 + 3.5 is 643.5 and 480 - 2.5 is 477.5; the expected 644 and 478 are both halves taken
    // upwards.
    ASSERT_TRUE(recorder.waitUntil([&] { return injector.pointerLocation() == input::Point{644, 478}; }));
    handle({msg("mouseDown", R"("button":"left","x":10,"y":20)"), msg("mouseUp", R"("button":"left","x":30,"y":40)")});
    // The press is sent before the release, so once the release has been seen the press can be
    // looked up without another wait.
    ASSERT_TRUE(recorder.waitUntil([&] { return !details(recorder.events(), Kind::buttonRelease).empty(); }));
    const auto& events = recorder.events();
    auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::buttonPress; });
    ASSERT_NE(press, events.end());
    EXPECT_EQ(press->detail, 1u);
    EXPECT_EQ(std::pair(press->x, press->y), std::pair(10, 20));
    EXPECT_EQ(std::pair(events.back().x, events.back().y), std::pair(30, 40));
}

TEST_F(RemoteControlOnX11, TextIsTypedExactly) {
    handle({msg("textInput", R"("text":"Hello, мир, 你好, 😀")")});
    const std::string expected = "Hello, мир, 你好, 😀";
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.typed().size() >= expected.size(); })) << recorder.typed();
    EXPECT_EQ(recorder.typed(), expected);

    // Text mode posts the controller's Caps Lock and Shift; neither changes typed text.
    recorder.clear();
    handle({msg("keyDown", R"("code":"CapsLock","key":"CapsLock")"), msg("keyUp", R"("code":"CapsLock","key":"CapsLock")"),
            msg("textInput", R"("text":"Hello")"), msg("keyDown", R"("code":"CapsLock","key":"CapsLock")"),
            msg("keyUp", R"("code":"CapsLock","key":"CapsLock")"),
            // A German controller's Shift+7.
            msg("keyDown", R"("code":"ShiftLeft","key":"Shift")"), msg("textInput", R"("text":"/")"),
            msg("keyUp", R"("code":"ShiftLeft","key":"Shift")")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.typed().size() >= 6; })) << recorder.typed();
    recorder.collectFor(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.typed(), "Hello/");
}

TEST_F(RemoteControlOnX11, ShortcutReleasedInAnyOrderLeavesNothingHeld) {
    // Text mode: Meta+C released Meta first. The C's key-up must reach the
    // server, or the key stays down and auto-repeats.
    handle({msg("keyDown", R"("code":"MetaLeft","key":"Meta")"), msg("keyDown", R"("code":"KeyC","key":"c")"),
            msg("keyUp", R"("code":"MetaLeft","key":"Meta")"), msg("keyUp", R"("code":"KeyC","key":"c")")});
    ASSERT_TRUE(recorder.waitUntil([&] { return details(recorder.events(), Kind::keyRelease).size() == 2; }));
    // The keycodes of MetaLeft and KeyC, in the order they were pressed.
    EXPECT_EQ(details(recorder.events(), Kind::keyPress), (std::vector<unsigned>{133, 54}));
    recorder.collectFor(std::chrono::milliseconds(800));  // longer than the server's auto-repeat delay
    // Auto-repeat would show up as further presses, so a count still at 2 means that neither key
    // was repeating.
    EXPECT_EQ(details(recorder.events(), Kind::keyPress).size(), 2u);
    EXPECT_THAT(recorder.keysDown(), IsEmpty());
}

TEST_F(RemoteControlOnX11, ReleaseAllLetsGoOnTheServer) {
    handle({msg("mode", R"("input":"raw")"), msg("keyDown", R"("code":"ShiftLeft")"), msg("keyDown", R"("code":"KeyA")"),
            msg("mouseDown", R"("button":"right","x":100,"y":100)")});
    // Both keys must be seen down first; otherwise the empty `keysDown` below could merely mean
    // that the presses had not arrived yet.
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.keysDown().size() == 2; }));
    handle({msg("releaseAll")});
    // Only the button's release is waited for. The key check that follows reads the state at once,
    // so it relies on the keys being released no later than the button.
    ASSERT_TRUE(recorder.waitUntil([&] { return !details(recorder.events(), Kind::buttonRelease).empty(); }));
    EXPECT_THAT(recorder.keysDown(), IsEmpty());
    EXPECT_EQ(details(recorder.events(), Kind::buttonRelease), (std::vector<unsigned>{3}));
}

// Another X client on the CLIPBOARD selection.
class ForeignClipboardClient {
public:
    // Opens a separate connection with a 1x1 window that is never mapped; it exists only to own
    // the selection or receive converted data. `property_` is the slot on that window where an
    // owner leaves its answer.
    ForeignClipboardClient() {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        property_ = XInternAtom(display_, "KORVALINTH_TEST_CLIPBOARD", False);
    }
    ~ForeignClipboardClient() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // Asks the owner for the text; nothing when it refuses or does not answer in time.
    std::optional<std::string> read(std::chrono::milliseconds limit) {
        // The reply is asynchronous: the owner writes the text into `property_` on our window and
        // then sends SelectionNotify, which the loop below waits for.
        XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        XFlush(display_);
        std::optional<std::string> text;
        serveUntil([&](XEvent& event) {
            if (event.type != SelectionNotify) return false;
            // A zero property is the protocol's refusal, also sent when nobody owns the selection.
            // Returning true ends the wait with `text` still unset.
            if (event.xselection.property == 0) return true;
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length is counted in 32-bit units, so up to 4 MiB is read. True deletes the
            // property once it has been read to the end.
            XGetWindowProperty(display_, window_, property_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                               &after, &data);
            text.emplace(reinterpret_cast<const char*>(data), count);
            XFree(data);
            return true;
        }, limit);
        return text;
    }

    // Takes the selection with `text` and answers requests until `stop`.
    void own(const std::string& text, const std::atomic<bool>& stop) {
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XFlush(display_);
        serveUntil([&](XEvent& event) {
            if (event.type == SelectionRequest) answer(event.xselectionrequest, text);
            // Checked after every event and every idle pass, so the loop ends soon after `stop` is
            // set. The 20-second limit bounds the thread even if it never is.
            return stop.load();
        }, std::chrono::seconds(20));
    }
    bool owns() { return XGetSelectionOwner(display_, clipboard_) == window_; }

private:
    // Passes each queued event to `handled` until it returns true or the limit runs out. When the
    // queue is empty it passes a zeroed event, whose type matches no X event, so a handler can
    // test an outside condition such as `stop` without any X traffic.
    template <class F>
    void serveUntil(F handled, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // XNextEvent blocks on an empty queue, which would carry the loop past its deadline;
            // XPending makes sure there is something to take.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (handled(event)) return;
            }
            XEvent none{};
            if (handled(none)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Follows the selection protocol: the data goes onto the requestor's window first and the
    // notification after it, because the requestor reads the property as soon as it is notified.
    void answer(const XSelectionRequestEvent& request, const std::string& text) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = request.property;
        if (request.target == targets_) {
            // Format 32 data is passed to Xlib as an array of longs, which is what Atom is, so the
            // array can be handed over as it stands.
            Atom targets[] = {targets_, utf8_};
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets), 2);
        } else if (request.target == utf8_) {
            XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
            reply.property = 0;
        }
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        // `stop` may end the loop right after this answer, so the reply is pushed out here and not
        // left in the output buffer.
        XFlush(display_);
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, property_ = 0;
};

TEST_F(RemoteControlOnX11, ClipboardSetReachesOtherClients) {
    handle({msg("clipboard:set", R"("mime":"text/plain","text":"from the controller, ünïcødé ✓")")});
    pumpFor(std::chrono::milliseconds(100));
    ForeignClipboardClient other;
    // The host owns the selection and answers from the main loop. Reading on this thread would
    // stop that loop, and the read would wait for an answer until its limit.
    auto reading = std::async(std::launch::async, [&] { return other.read(std::chrono::seconds(5)); });
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(reading.get(), "from the controller, ünïcødé ✓");
}

TEST_F(RemoteControlOnX11, ClipboardRequestReadsOtherClients) {
    ForeignClipboardClient other;
    std::atomic<bool> stop = false;
    std::thread owner([&] { other.own("from another program ✓", stop); });
    // Waits until the server names the other client as owner; a request sent earlier could read
    // whatever the clipboard held before.
    ASSERT_TRUE(testing::pumpUntil([&] { return other.owns(); }));
    handle({msg("clipboard:request")});
    // Kept in a variable and asserted only after the join, because returning here with a joinable
    // std::thread would call std::terminate.
    const bool replied = testing::pumpUntil([&] { return !sentMessages().empty(); });
    stop = true;
    owner.join();
    ASSERT_TRUE(replied);
    // Takes the first message sent, so it relies on the fixture's hello having produced none.
    auto reply = boost::json::parse(sentMessages().front()).as_object();
    EXPECT_EQ(reply["type"], "clipboard:set");
    EXPECT_EQ(reply["text"], "from another program ✓");
}

}  // namespace
}  // namespace korvalinth::session
