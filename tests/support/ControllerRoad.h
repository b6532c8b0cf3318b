#pragma once

// The road of remote sessions that a person walks with the browser controller
// page (driven by tests/e2e/whole-road-controller.mjs), checked on the host's
// side: a wrong Access Code is refused before the host hears of it; the right
// one links; the picture decodes at the capture rate; pointer, click, wheel,
// keys and typed text reach the X display; clipboard text goes both ways; a
// file goes each way with the host user's acceptance; a second controller is
// refused as busy; "bye" ends the session and resets the room state; the next
// link works; a browser that dies during a file transfer ends the session
// within 30 s and leaves no part of the file; a new controller links and sends
// a file; a browser that dies while the host sends it a file ends the session
// within 30 s and leaves the host idle; the next controller receives a file
// whole. GoogleTest assertions; main thread.

#include "core/state/FileTransferState.h"
#include "core/state/RoomState.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/runtime/Runtime.h"

#include <filesystem>
#include <functional>
#include <string>

namespace korvalinth::testing {

// The clipboard texts the road sends each way.
inline constexpr const char* kControllerClipboardText = "clipboard of the controller 4f7c1";
inline constexpr const char* kHostClipboardText = "clipboard of the host 9e2b6";

// What the road needs of the host under test.
struct RoadHost {
    RoomState& room;
    FileTransferState& fileTransfer;
    clipboard::Clipboard& clipboard;
    std::filesystem::path incomingFolder;  // where received files are saved
    std::function<void()> acceptPendingOffer;  // the host user's Accept
    std::function<void(std::filesystem::path)> sendFile;  // the host user's Send
};

// `pageUrl` is the controller page of the signalling server that the host is
// registered with as `deviceId`, whose Access Code is `accessCode`.
void walkControllerRoad(runtime::Runtime& runtime, const RoadHost& host, const std::string& pageUrl,
                        const std::string& deviceId, const std::string& accessCode);

}  // namespace korvalinth::testing
