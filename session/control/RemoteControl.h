#pragma once

#include "core/logging/AppLogger.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/DisplayLayout.h"
#include "platform/input/InputInjector.h"
#include "platform/runtime/LogText.h"
#include "platform/webrtc/DataChannelSink.h"
#include "session/SessionEndpoints.h"

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvalinth::session {

// The host's end of the control protocol (version 2) on the "control" and
// "cursor" channels: checks each message of the controller, turns input into
// desktop events, keeps what the controller holds down, and sends the host's
// hello and clipboard text back on "control".
//
// Messages are handled on the thread that delivers them, one at a time;
// `releaseAll` and the reset may run on another thread at the same time. The
// clipboard is touched only on the main thread; the RemoteControl must outlive
// the main-thread work it posts (it lives as long as the application).
class RemoteControl final : public ControlEndpoint {
public:
    enum class Mode { text, raw };

    struct ModifierState {
        bool ctrl = false;
        bool alt = false;
        bool meta = false;
        bool shift = false;
        bool altGraph = false;
    };

    static constexpr std::array<std::string_view, 6> hostCapabilities{
        "scancode", "unicode", "mode", "wheel", "relativeMouse", "clipboardText"};

    static constexpr std::size_t maxTextInputBytes = 4096;
    static constexpr std::size_t maxClipboardBytes = 65536;
    static constexpr std::size_t maxKeyCharacters = 32;
    static constexpr double maxRelativeDelta = 4096;
    static constexpr double maxWheelDelta = 1000000;
    // Held keys and buttons outlive the controller's last message by this
    // much at most (a browser repeats a held key's keyDown many times a second).
    static constexpr std::chrono::milliseconds heldInputLimit{1000};

    RemoteControl(const AppLogger& logger, input::InputInjector& injector, const display::DisplayLayout& layout,
                  clipboard::Clipboard& clipboard);
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    // The "control" channel opened: host messages go through `sink` from now on.
    void attachSender(webrtc::DataChannelSink sink) override;
    // Builds and sends the host hello; never fails outward.
    void sendHello() override;
    // One message of "control" or "cursor" (text or binary alike).
    void handleControlMessage(std::string_view bytes, bool fromCursor) override;
    // A new peer session: forgets what was negotiated with the previous
    // controller and its sender, starts in text mode, and applies the session's
    // remote-control permission. Held input is released by `releaseAll` first.
    void resetPeerState(bool inputEnabled) override;
    // Releases every key and button that the controller holds down.
    void releaseAll() override;
    // Releases them when no message came for `heldInputLimit` before `now`.
    void releaseIfUnattended(std::chrono::steady_clock::time_point now) override;

private:
    using Object = boost::json::object;

    void handleMouseMove(const Object& message);
    void handleMouseMoveRelative(const Object& message);
    void handleMouseButton(const Object& message, std::string_view type, bool down);
    void handleMouseWheel(const Object& message);
    void handleKey(const Object& message, bool down);
    void handleTextInput(const Object& message);
    void handleMode(const Object& message);
    void handlePeerHello(const Object& message);
    void handleClipboardSet(const Object& message);
    void handleClipboardRequest();

    bool peerHas(std::string_view capability);
    // Whether the controller's hello named `capability`; warns for a `type` that needs it.
    bool negotiated(std::string_view capability, std::string_view type);
    input::Point clampToDisplays(input::Point point) const;
    // Caller holds lock_.
    void updateModifiers(std::string_view code, bool down, bool altGraph);
    void postKey(std::string_view code, bool down);
    void sendClipboard();
    // Sends through the attached sender; false when the message cannot be encoded.
    bool send(const Object& message);
    // A warning about what the controller sent, rate-limited per `kind`.
    void warnPeer(std::string_view kind, std::string line);

    const AppLogger& logger_;
    input::InputInjector& injector_;
    const display::DisplayLayout& layout_;
    clipboard::Clipboard& clipboard_;

    std::mutex lock_;
    Mode currentMode_ = Mode::text;
    ModifierState modifiers_;
    std::set<std::uint16_t> pressedKeys_;
    std::set<input::MouseButton> pressedMouseButtons_;
    std::chrono::steady_clock::time_point lastMessageAt_{};
    std::optional<std::int64_t> lastMouseSeq_;
    bool peerHelloReceived_ = false;
    std::set<std::string, std::less<>> peerCapabilities_;
    bool inputEnabled_ = true;
    std::function<void(const std::string&)> sendToControl_;
    runtime::LogRateLimit peerLines_;  // for this session's controller
};

}  // namespace korvalinth::session
