#include "session/control/RemoteControl.h"

#include "core/json/JsonRecord.h"
#include "platform/device/PlatformName.h"
#include "platform/input/KeyCodes.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/MainExecutor.h"
#include "session/control/TextLimits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace korvalinth::session {
namespace {

namespace bj = boost::json;
using input::MouseButton;
using input::Point;

constexpr auto kRtc = AppLogger::Category::rtc;
constexpr std::int64_t kProtocolVersion = 2;

// In text mode these keys reach the host only as part of a shortcut or to release a held key;
// ordinary typing arrives as textInput.
constexpr std::array<std::string_view, 51> kPrintableCodes{
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Comma", "Period",
    "Slash", "Backquote", "Space", "IntlBackslash", "IntlRo", "IntlYen"};

constexpr std::array<std::string_view, 10> kModifierCodes{"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
                                                          "AltLeft",   "AltRight",   "MetaLeft",    "MetaRight",
                                                          "OSLeft",    "OSRight"};

// These types are dropped while input is disabled. "mode", "hello" and "releaseAll" are left out,
// so held keys can still be released without the permission.
constexpr std::array<std::string_view, 8> kInputTypes{"mouseMove", "mouseMoveRelative", "mouseDown", "mouseUp",
                                                      "mouseWheel", "keyDown", "keyUp", "textInput"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

const bj::value* member(const bj::object& object, std::string_view key) { return object.if_contains(key); }

// An integer as it is; a finite fraction rounded half away from zero; a value
// whose rounding leaves the 64-bit range, or anything but a number, gives none.
std::optional<std::int64_t> int64Value(const bj::value* value) {
    if (!value) return std::nullopt;
    if (value->is_double()) {
        const double d = value->get_double();
        if (!std::isfinite(d)) return std::nullopt;
        // Halves move away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        return json::toInteger<std::int64_t>(bj::value(std::round(d)));
    }
    return json::toInteger<std::int64_t>(*value);
}

// Accepts integers as well as fractions, and unlike int64Value keeps the fraction.
std::optional<double> doubleValue(const bj::value* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double d = value->to_number<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// A finite number of magnitude at most `limit`.
std::optional<double> boundedDoubleValue(const bj::value* value, double limit) {
    const auto d = doubleValue(value);
    if (!d || std::abs(*d) > limit) return std::nullopt;
    return d;
}

// The point of the message's "x" and "y".
std::optional<Point> pointValue(const bj::object& message) {
    const auto x = int64Value(member(message, "x"));
    const auto y = int64Value(member(message, "y"));
    if (!x || !y) return std::nullopt;
    return Point{static_cast<double>(*x), static_cast<double>(*y)};
}

// The view points into the parsed document, so it is valid only as long as that document lives;
// copy it before handing it to another thread.
std::optional<std::string_view> stringValue(const bj::value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_string());
}

std::optional<MouseButton> mouseButton(std::string_view name) {
    if (name == "left") return MouseButton::left;
    if (name == "right") return MouseButton::right;
    if (name == "middle") return MouseButton::center;
    return std::nullopt;
}

// Gives ["a", "b"] for two names and [] for none. Names are not escaped, so the result suits log
// lines, not JSON.
template <class Names>
std::string quotedList(const Names& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& name : names) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += name;
        out += '"';
    }
    return out + "]";
}

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bj::object envelope(std::string_view type) {
    bj::object message;
    message["v"] = kProtocolVersion;
    message["type"] = type;
    return message;
}

}  // namespace

RemoteControl::RemoteControl(const AppLogger& logger, input::InputInjector& injector,
                             const display::DisplayLayout& layout, clipboard::Clipboard& clipboard)
    : logger_(logger), injector_(injector), layout_(layout), clipboard_(clipboard) {}

void RemoteControl::attachSender(webrtc::DataChannelSink sink) {
    std::function<void(const std::string&)> sender = [send = std::move(sink.send)](const std::string& bytes) {
        if (send) send(bytes, false);  // a refused message is dropped; the channel logs it
    };
    std::lock_guard guard(lock_);
    sendToControl_ = std::move(sender);
}

// Clearing lastMouseSeq_ lets a new controller count from 0 again; otherwise its first moves would
// be dropped as old. Held keys, buttons and modifiers are left alone, so a later releaseAll still
// knows what to lift.
void RemoteControl::resetPeerState(bool inputEnabled) {
    std::lock_guard guard(lock_);
    lastMouseSeq_.reset();
    peerHelloReceived_ = false;
    currentMode_ = Mode::text;
    peerCapabilities_.clear();
    sendToControl_ = nullptr;
    inputEnabled_ = inputEnabled;
    peerLines_.reset();
}

// Lines that the controller's messages can provoke go through peerLines_ and are logged only when
// admitted under their kind.
void RemoteControl::warnPeer(std::string_view kind, std::string line) {
    if (auto admitted = peerLines_.admit(kind, std::move(line))) logger_.warning(*admitted, kRtc);
}

// False means only that serializing failed. With no sender attached the message is dropped and the
// result is still true.
bool RemoteControl::send(const Object& message) {
    std::string bytes;
    try {
        bytes = bj::serialize(message);
    } catch (const std::exception&) {
        return false;
    }
    // The sender is copied out so that it runs without lock_: a slow send does not hold up other
    // threads, and a concurrent resetPeerState cannot destroy the function during the call.
    std::function<void(const std::string&)> sender;
    {
        std::lock_guard guard(lock_);
        sender = sendToControl_;
    }
    if (sender) sender(bytes);
    return true;
}

void RemoteControl::sendHello() {
    Object hello = envelope("hello");
    hello["side"] = "receiver";
    bj::array capabilities;
    for (std::string_view c : hostCapabilities) capabilities.emplace_back(c);
    hello["capabilities"] = std::move(capabilities);
    hello["receiverPlatform"] = platform::kPlatformId;
    bj::array bounds;
    // The peer is told bottom-left frames, while clampToDisplays checks incoming points against
    // inDisplaySpace rectangles; the two must not be mixed.
    for (const display::Rect& r : display::asBottomLeftFrames(layout_.screens()))
        bounds.emplace_back(Object{{"x", r.x}, {"y", r.y}, {"w", r.width}, {"h", r.height}});
    hello["screenBounds"] = std::move(bounds);
    hello["t"] = nowMilliseconds();
    if (!send(hello)) return;
    logger_.info("v2 hello sent (capabilities=" + quotedList(hostCapabilities) + ")", kRtc);
}

void RemoteControl::handleControlMessage(std::string_view bytes, bool) {
    {
        std::lock_guard guard(lock_);
        lastMessageAt_ = std::chrono::steady_clock::now();
    }
    boost::system::error_code error;
    const bj::value document = bj::parse(bytes, error);
    const Object* message = error ? nullptr : document.if_object();
    const auto type = message && !message->empty() ? stringValue(member(*message, "type")) : std::nullopt;
    if (!type) {
        warnPeer("invalid payload", "control: invalid payload");
        return;
    }
    const bj::value* version = member(*message, "v");
    if (!version || json::toInteger<std::int64_t>(*version) != kProtocolVersion) {
        warnPeer("version", "control: discard v != 2 (type=" + runtime::logText(*type) + ")");
        return;
    }
    // Clipboard access follows the remote-control permission as input does.
    const bool gated = contains(kInputTypes, *type) || *type == "clipboard:set" || *type == "clipboard:request";
    if (gated) {
        std::lock_guard guard(lock_);
        if (!inputEnabled_) return;
    }
    if (*type == "mouseMove") return handleMouseMove(*message);
    if (*type == "mouseMoveRelative") return handleMouseMoveRelative(*message);
    if (*type == "mouseDown") return handleMouseButton(*message, *type, true);
    if (*type == "mouseUp") return handleMouseButton(*message, *type, false);
    if (*type == "mouseWheel") return handleMouseWheel(*message);
    if (*type == "keyDown") return handleKey(*message, true);
    if (*type == "keyUp") return handleKey(*message, false);
    if (*type == "textInput") return handleTextInput(*message);
    if (*type == "mode") return handleMode(*message);
    if (*type == "releaseAll") return releaseAll();
    if (*type == "hello") return handlePeerHello(*message);
    if (*type == "clipboard:set") return handleClipboardSet(*message);
    if (*type == "clipboard:request") return handleClipboardRequest();
    if (auto line = peerLines_.admit("unknown type", "control: ignore type=" + runtime::logText(*type)))
        logger_.debug(*line, kRtc);
}

bool RemoteControl::peerHas(std::string_view capability) {
    std::lock_guard guard(lock_);
    return peerCapabilities_.contains(capability);
}

// Like peerHas, but logs a refusal; use it where the controller should not have sent the message
// at all.
bool RemoteControl::negotiated(std::string_view capability, std::string_view type) {
    if (peerHas(capability)) return true;
    warnPeer("not negotiated", std::string(type) + " received without negotiated " + std::string(capability));
    return false;
}

// A point on some display comes back unchanged; any other is pulled into the box that encloses all
// displays.
Point RemoteControl::clampToDisplays(Point p) const {
    const auto bounds = display::inDisplaySpace(layout_.screens());
    // Without displays there is nothing to clamp to, and the front() calls below need at least one
    // rectangle.
    if (bounds.empty()) return p;
    auto inside = [&](const display::Rect& r) {
        return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
    };
    if (std::any_of(bounds.begin(), bounds.end(), inside)) return p;
    double minX = bounds.front().x, minY = bounds.front().y;
    double maxX = minX + bounds.front().width, maxY = minY + bounds.front().height;
    for (const display::Rect& r : bounds) {
        minX = std::min<double>(minX, r.x);
        minY = std::min<double>(minY, r.y);
        maxX = std::max<double>(maxX, r.x + r.width);
        maxY = std::max<double>(maxY, r.y + r.height);
    }
    // Right and bottom edges are exclusive, hence the -1. With two 1920x1080 displays side by
    // side, x = 5000 becomes 3839 and y = -20 becomes 0.
    return {std::max(minX, std::min(maxX - 1, p.x)), std::max(minY, std::min(maxY - 1, p.y))};
}

void RemoteControl::handleMouseMove(const Object& message) {
    const auto point = pointValue(message);
    const auto seq = int64Value(member(message, "seq"));
    if (!point || !seq || *seq < 0) return;
    {
        std::lock_guard guard(lock_);
        // Only a strictly higher number passes: after 7, another 7 or a late 5 is dropped and 8 is
        // accepted. Other pointer messages neither check nor advance this number.
        if (lastMouseSeq_ && *lastMouseSeq_ >= *seq) return;
        lastMouseSeq_ = *seq;
    }
    injector_.movePointer(clampToDisplays(*point));
}

void RemoteControl::handleMouseMoveRelative(const Object& message) {
    if (!negotiated("relativeMouse", "mouseMoveRelative")) return;
    const auto dx = boundedDoubleValue(member(message, "dx"), maxRelativeDelta);
    const auto dy = boundedDoubleValue(member(message, "dy"), maxRelativeDelta);
    if (!dx || !dy) return;
    // The delta is added to where the host's pointer is now, not to the last position the
    // controller sent, and its fraction is kept.
    const Point current = injector_.pointerLocation();
    injector_.movePointer(clampToDisplays({current.x + *dx, current.y + *dy}));
}

void RemoteControl::handleMouseButton(const Object& message, std::string_view type, bool down) {
    const auto name = stringValue(member(message, "button"));
    const auto button = name ? mouseButton(*name) : std::nullopt;
    if (!button) return;
    const auto point = pointValue(message);
    if (!point) {
        warnPeer("missing x/y", std::string(type) + " missing x/y, discarded");
        return;
    }
    const Point at = clampToDisplays(*point);
    // The pointer moves first, so that the button event happens at the position given in the
    // message.
    injector_.movePointer(at);
    injector_.postButton(*button, down, at);
    // Records what releaseAll has to lift later. An up for a button not recorded as held is posted
    // all the same.
    std::lock_guard guard(lock_);
    if (down)
        pressedMouseButtons_.insert(*button);
    else
        pressedMouseButtons_.erase(*button);
}

void RemoteControl::handleMouseWheel(const Object& message) {
    if (!negotiated("wheel", "mouseWheel")) return;
    const auto deltaX = boundedDoubleValue(member(message, "deltaX"), maxWheelDelta);
    const auto deltaY = boundedDoubleValue(member(message, "deltaY"), maxWheelDelta);
    if (!deltaX || !deltaY) return;
    const bj::value* modeValue = member(message, "deltaMode");
    // A missing deltaMode, or one that does not convert to an integer, counts as 0 and scrolls in
    // pixels; 1 and 2 both scroll in lines.
    const auto deltaMode = modeValue ? json::toInteger<std::int64_t>(*modeValue) : std::nullopt;
    if (deltaMode && (*deltaMode < 0 || *deltaMode > 2)) return;
    const auto point = pointValue(message);
    if (!point) {
        warnPeer("missing x/y", "mouseWheel missing x/y, discarded");
        return;
    }
    injector_.movePointer(clampToDisplays(*point));
    const auto unit = deltaMode.value_or(0) == 0 ? input::ScrollUnit::pixels : input::ScrollUnit::lines;
    // Both signs are flipped and the vertical amount goes first: deltaY 2.5 rounds to 3 and is
    // posted as -3.
    injector_.scroll(unit, static_cast<std::int32_t>(-std::round(*deltaY)),
                     static_cast<std::int32_t>(-std::round(*deltaX)));
}

void RemoteControl::handleKey(const Object& message, bool down) {
    const auto code = stringValue(member(message, "code"));
    if (!code) {
        warnPeer("missing code", "v2 keyDown/Up missing code");
        return;
    }
    const auto key = stringValue(member(message, "key"));
    // A grapheme takes at least one byte, so a key within the limit in bytes is also within it in
    // graphemes, and the costlier count is skipped.
    if (key && key->size() > maxKeyCharacters && graphemeCount(*key) > maxKeyCharacters) return;
    const bj::value* modifiers = member(message, "modifiers");
    const bj::value* altGraphValue =
        modifiers && modifiers->is_object() ? member(modifiers->get_object(), "altGraph") : nullptr;
    // A missing or non-boolean altGraph counts as false.
    const bool altGraph = altGraphValue && altGraphValue->is_bool() && altGraphValue->get_bool();

    const bool isModifier = contains(kModifierCodes, *code);
    const bool isPrintable = contains(kPrintableCodes, *code);
    // Needed below to recognize a held key. For Ctrl down, C down, Ctrl up, C up, the last event
    // is no longer a shortcut, yet C is in pressedKeys_ and its key-up is still posted.
    const auto evdevCode = input::evdevCodeFor(*code);

    // `update` decides whether modifiers_ changes, `post` whether the host gets the key. In text
    // mode a "Dead" key sets neither.
    bool update = false;
    bool post = false;
    {
        std::lock_guard guard(lock_);
        if (currentMode_ == Mode::raw) {
            // Raw mode posts every key but still tracks modifiers, so the shortcut test is right
            // after a switch to text mode.
            update = isModifier;
            post = true;
        } else if (key == "Dead") {
        } else if ((*code == "ControlLeft" || *code == "AltRight") && altGraph) {
            // With altGraph set, these codes come from AltGr. They are tracked but not posted, so
            // the host does not see a Ctrl or Alt press.
            update = true;
        } else if (isModifier) {
            update = true;
            post = true;
        } else if (isPrintable) {
            // With Ctrl held, KeyC is posted; alone or with Shift it is not, since its character
            // is expected as textInput. AltGr can set both ctrl and alt, so altGraph has to veto
            // the shortcut.
            const bool shortcut = modifiers_.ctrl || modifiers_.alt || modifiers_.meta;
            post = shortcut && !modifiers_.altGraph;
        } else {
            // Keys in neither list, such as Enter or the arrows, produce no textInput to rely on
            // and are posted.
            post = true;
        }
        // A key the host holds down always gets its key-up, whatever the rules
        // above drop: otherwise it stays pressed and auto-repeats.
        if (!down && evdevCode && pressedKeys_.contains(*evdevCode)) post = true;
        // Done under the same lock as the decision, so another thread cannot change the mode or
        // the modifiers in between.
        if (update) updateModifiers(*code, down, altGraph);
    }
    // Called after the lock is released, because postKey takes lock_ itself.
    if (post) postKey(*code, down);
}

// Call with lock_ held. Left and right keys share one flag, which follows the latest event of
// either; altGraph is overwritten by each modifier event passed in, not just by AltGr's.
void RemoteControl::updateModifiers(std::string_view code, bool down, bool altGraph) {
    if (code == "ControlLeft" || code == "ControlRight") modifiers_.ctrl = down;
    if (code == "AltLeft" || code == "AltRight") modifiers_.alt = down;
    if (code == "MetaLeft" || code == "MetaRight" || code == "OSLeft" || code == "OSRight") modifiers_.meta = down;
    if (code == "ShiftLeft" || code == "ShiftRight") modifiers_.shift = down;
    modifiers_.altGraph = altGraph;
}

// Only keys with an evdev code are posted and recorded. pressedKeys_ is a set, so repeated downs
// of a held key leave one entry and need one release.
void RemoteControl::postKey(std::string_view code, bool down) {
    const auto evdevCode = input::evdevCodeFor(code);
    if (!evdevCode) {
        warnPeer("unmapped code", "v2 unmapped code: " + runtime::logText(code));
        return;
    }
    injector_.postKey(*evdevCode, down);
    std::lock_guard guard(lock_);
    if (down)
        pressedKeys_.insert(*evdevCode);
    else
        pressedKeys_.erase(*evdevCode);
}

void RemoteControl::handleTextInput(const Object& message) {
    {
        std::lock_guard guard(lock_);
        // In raw mode the keys themselves are posted, so text sent along with them would be typed
        // twice.
        if (currentMode_ == Mode::raw) return;
    }
    const auto text = stringValue(member(message, "text"));
    if (!text || text->empty()) return;
    // The limit counts bytes, and a longer text is dropped whole rather than cut.
    if (text->size() > maxTextInputBytes) {
        warnPeer("text too long", "textInput too long (" + std::to_string(text->size()) + " bytes), discarded");
        return;
    }
    injector_.typeText(codePoints(*text));
}

void RemoteControl::handleMode(const Object& message) {
    const auto input = stringValue(member(message, "input"));
    // A missing or non-string value equals neither name and returns here, which makes the
    // dereference of `input` below valid.
    if (input != "text" && input != "raw") return;
    {
        std::lock_guard guard(lock_);
        currentMode_ = input == "raw" ? Mode::raw : Mode::text;
    }
    logger_.info("input mode \u2192 " + std::string(*input), kRtc);
}

void RemoteControl::handlePeerHello(const Object& message) {
    if (stringValue(member(message, "side")) != "sender") return;
    std::vector<std::string> names;
    if (const bj::value* caps = member(message, "capabilities"); caps && caps->is_array()) {
        for (const bj::value& c : caps->get_array()) {
            if (!c.is_string()) {
                // One entry that is not a string voids the whole list; the hello still counts, but
                // with no capabilities.
                names.clear();
                break;
            }
            names.emplace_back(c.get_string());
        }
    }
    {
        std::lock_guard guard(lock_);
        peerHelloReceived_ = true;
        // A repeated hello replaces the earlier capabilities instead of adding to them.
        peerCapabilities_ = {names.begin(), names.end()};
    }
    auto line = "v2 hello received from sender, caps=" + runtime::logText(quotedList(names));
    if (auto admitted = peerLines_.admit("hello", std::move(line))) logger_.info(*admitted, kRtc);
}

void RemoteControl::handleClipboardSet(const Object& message) {
    if (stringValue(member(message, "mime")) != "text/plain") return;
    const auto text = stringValue(member(message, "text"));
    // Unlike textInput, an empty text is accepted here and is passed on to the clipboard.
    if (!text || text->size() > maxClipboardBytes) return;
    if (!negotiated("clipboardText", "clipboard:set")) return;
    // The text is copied because the parsed document may be gone when the main thread runs this.
    // The clipboard is captured by reference and must outlive the task.
    runtime::postToMainThread([&clipboard = clipboard_, text = std::string(*text)] { clipboard.setText(text); });
    logger_.debug("clipboard:set applied (" + std::to_string(graphemeCount(*text)) + " chars)", kRtc);
}

void RemoteControl::handleClipboardRequest() {
    if (!peerHas("clipboardText")) return;
    // Reading the clipboard is left to the main thread, as setting it is; this object must still
    // exist when the task runs.
    runtime::postToMainThread([this] { sendClipboard(); });
}

void RemoteControl::sendClipboard() {
    // An empty or non-text clipboard still gets a reply, with an empty text, so the request does
    // not go unanswered.
    const std::string text = clipboard_.text().value_or(std::string());
    Object reply = envelope("clipboard:set");
    reply["mime"] = "text/plain";
    // Cut to the same limit that handleClipboardSet applies to incoming text.
    reply["text"] = truncatedUTF8(text, maxClipboardBytes);
    reply["t"] = nowMilliseconds();
    send(reply);
}

void RemoteControl::releaseIfUnattended(std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard guard(lock_);
        if (pressedKeys_.empty() && pressedMouseButtons_.empty()) return;
        if (now - lastMessageAt_ < heldInputLimit) return;
    }
    logger_.warning("held input released: no message from the controller for " +
                        std::to_string(heldInputLimit.count()) + " ms",
                    kRtc);
    releaseAll();
}

void RemoteControl::releaseAll() {
    std::set<std::uint16_t> keys;
    std::set<MouseButton> buttons;
    {
        std::lock_guard guard(lock_);
        // The sets are emptied under the lock and posted after it, so of two concurrent calls only
        // one releases a given key.
        keys = std::exchange(pressedKeys_, {});
        buttons = std::exchange(pressedMouseButtons_, {});
        // Cleared even if no key was posted; a leftover ctrl or alt would turn the next printable
        // key into a shortcut.
        modifiers_ = {};
    }
    for (std::uint16_t key : keys) injector_.postKey(key, false);
    if (!buttons.empty()) {
        // No message supplies a point here, so the buttons are released where the pointer
        // currently is.
        const Point at = injector_.pointerLocation();
        for (MouseButton button : buttons) injector_.postButton(button, false, at);
    }
    if (keys.empty() && buttons.empty()) return;
    logger_.info("releaseAll " + std::to_string(keys.size()) + " key(s) + " + std::to_string(buttons.size()) +
                     " button(s)",
                 kRtc);
}

}  // namespace korvalinth::session
