// The control protocol as a controller speaks it on "control" and "cursor":
// one message a line, then everything held is released.
#include "FuzzInput.h"

#include "core/logging/AppLogger.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/DisplayLayout.h"
#include "platform/input/RecordingInjector.h"
#include "session/control/RemoteControl.h"

#include <QCoreApplication>
#include <boost/json/parse.hpp>

#include <cstdlib>

using namespace korvalinth;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Static because the application object must outlive each run of the target; it keeps a
    // reference to argc, which must stay valid as long.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input::RecordingInjector injector;
    // The second screen lies left of the first, so its x runs from -1280 to -1, and it is 56 rows
    // shorter, which leaves a gap below it.
    display::FixedDisplayLayout layout({{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}});
    clipboard::MemoryClipboard clipboard;
    session::RemoteControl control(AppLogger::shared(), injector, layout, clipboard);
    control.resetPeerState(true);
    control.attachSender({[](const std::string& bytes, bool) {
                              boost::system::error_code ec;
                              boost::json::parse(bytes, ec);
                              if (ec) std::abort();  // the host sends only JSON
                              return true;
                          },
                          [] { return std::uint64_t{0}; }});
    control.sendHello();
    bool fromCursor = false;
    // Lines alternate between the two channels, starting with fromCursor false. An empty line
    // counts too: in "a\n\nb" both a and b go in with false.
    for (auto message : fuzz::lines(data, size)) {
        control.handleControlMessage(message, fromCursor);
        fromCursor = !fromCursor;
    }
    control.releaseAll();
    // No event loop runs here, so events posted while handling the messages are delivered by hand
    // instead of piling up for the next input.
    QCoreApplication::sendPostedEvents();
    injector.takeEvents();
    return 0;
}
