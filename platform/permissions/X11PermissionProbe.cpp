#include "platform/permissions/X11PermissionProbe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace korvalinth::permissions {

namespace {

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string_view(type) == "wayland";
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

DisplayHandle openDisplay(const std::string& name) {
    if (waylandSession()) return nullptr;
    XInitThreads();
    return DisplayHandle(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

bool hasXTest(Display* display) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
}

// A refused read must not end the process through Xlib's default handler.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11PermissionProbe::X11PermissionProbe(std::string displayName) : displayName_(std::move(displayName)) {}

bool X11PermissionProbe::screenRecordingGranted() {
    auto display = openDisplay(displayName_);
    if (!display) return false;
    auto* previous = XSetErrorHandler(ignoreXError);
    XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), 0, 0, 1, 1, AllPlanes, ZPixmap);
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    if (!image) return false;
    XDestroyImage(image);
    return true;
}

bool X11PermissionProbe::accessibilityGranted() {
    auto display = openDisplay(displayName_);
    return display && hasXTest(display.get());
}

GrantLimit X11PermissionProbe::grantLimit() {
    auto display = openDisplay(displayName_);
    if (!display) return GrantLimit::notX11Session;
    return hasXTest(display.get()) ? GrantLimit::none : GrantLimit::noInputExtension;
}

}  // namespace korvalinth::permissions
