#include "platform/permissions/X11PermissionProbe.h"

#include "platform/x11/BoundedXConnection.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace korvalinth::permissions {

namespace {

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string_view(type) == "wayland";
}

// Granted when the display sent `reply`, denied when it refused the request
// or the connection, unknown when it did not answer in time.
template <class Reply>
std::optional<bool> answer(const x11::BoundedXConnection& display, Reply* reply, xcb_generic_error_t* error,
                           bool (*granted)(const Reply&)) {
    std::unique_ptr<Reply, decltype(&std::free)> owned(reply, &std::free);
    std::free(error);
    if (reply) return granted(*reply);
    if (display.timedOut()) return std::nullopt;
    return false;
}

}  // namespace

X11PermissionProbe::X11PermissionProbe(std::string displayName, std::chrono::milliseconds limit)
    : displayName_(std::move(displayName)), limit_(limit) {}

std::optional<bool> X11PermissionProbe::screenRecordingGranted() {
    if (waylandSession()) return false;
    x11::BoundedXConnection display(displayName_, limit_);
    if (!display.connection()) return display.timedOut() ? std::nullopt : std::optional(false);
    auto* connection = display.connection();
    auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, display.root(), 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(connection, cookie, &error);
    return answer<xcb_get_image_reply_t>(display, reply, error, [](const xcb_get_image_reply_t&) { return true; });
}

// Whether the display has XTest: nothing when it did not answer in time.
std::optional<bool> X11PermissionProbe::hasXTest(const x11::BoundedXConnection& display) {
    auto* connection = display.connection();
    static constexpr char name[] = "XTEST";
    auto cookie = xcb_query_extension(connection, std::strlen(name), name);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_query_extension_reply(connection, cookie, &error);
    return answer<xcb_query_extension_reply_t>(display, reply, error,
                                               [](const xcb_query_extension_reply_t& r) { return r.present != 0; });
}

std::optional<bool> X11PermissionProbe::accessibilityGranted() {
    if (waylandSession()) return false;
    x11::BoundedXConnection display(displayName_, limit_);
    if (!display.connection()) return display.timedOut() ? std::nullopt : std::optional(false);
    return hasXTest(display);
}

std::optional<GrantLimit> X11PermissionProbe::grantLimit() {
    if (waylandSession()) return GrantLimit::notX11Session;
    x11::BoundedXConnection display(displayName_, limit_);
    if (!display.connection()) return display.timedOut() ? std::nullopt : std::optional(GrantLimit::notX11Session);
    const auto xtest = hasXTest(display);
    if (!xtest) return std::nullopt;
    return *xtest ? GrantLimit::none : GrantLimit::noInputExtension;
}

}  // namespace korvalinth::permissions
