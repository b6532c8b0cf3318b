/*
 * Collects signs of screen changes from up to three X extensions on one connection. The
 * constructor subscribes to each extension that the server offers and leaves the matching member
 * at 0 otherwise, which the later calls read as absent. The caller then alternates between
 * draining the events and rearming before it reads the screen. Without the rearming, drawing would
 * be announced once and then go silent.
 */
#include "platform/capture/X11ChangeWatch.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <memory>

namespace korvalinth::capture {
namespace {

// The returned data belongs to the connection's cache and must not be freed.
const xcb_query_extension_reply_t* extension(xcb_connection_t* connection, xcb_extension_t* id) {
    const auto* data = xcb_get_extension_data(connection, id);
    return data && data->present ? data : nullptr;
}

template <class T>
bool answered(T* reply) {
    std::free(reply);
    return reply != nullptr;
}

}  // namespace

X11ChangeWatch::X11ChangeWatch(xcb_connection_t* connection, xcb_window_t root) : connection_(connection) {
    // The version exchange is required before other requests of the extension, and waiting for its
    // reply costs a round trip.
    if (const auto* damage = extension(connection, &xcb_damage_id);
        damage &&
        answered(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), nullptr))) {
        damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        damage_ = xcb_generate_id(connection);
        // At this level the server sends an event only when the damage goes from empty to
        // non-empty, so a burst of drawing costs one event until rearm() empties it.
        xcb_damage_create(connection, damage_, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }

    if (const auto* fixes = extension(connection, &xcb_xfixes_id);
        fixes &&
        answered(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0), nullptr))) {
        cursorEvent_ = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        xcb_xfixes_select_cursor_input(connection, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }

    // As a 2.1 client or later, raw motion comes while another client holds a pointer grab too.
    if (const auto* input = extension(connection, &xcb_input_id)) {
        auto* version =
            xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
        if (version && version->major_version >= 2) {
            inputOpcode_ = input->major_opcode;
            struct {
                // The mask must directly follow the head in memory, since the request reads it
                // from there; the 1 in the head is the mask's length in 32-bit units.
                xcb_input_event_mask_t head;
                std::uint32_t mask;
            } motion{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
            xcb_input_xi_select_events(connection, root, 1, &motion.head);
        }
        std::free(version);
    }
    xcb_flush(connection);
}

X11ChangeWatch::~X11ChangeWatch() {
    if (damage_) xcb_damage_destroy(connection_, damage_);
    xcb_flush(connection_);
}

bool X11ChangeWatch::takeEvents() {
    bool changed = damage_ == 0;
    // Runs until the queue is empty even after a change is found, so old events do not show up as
    // a change in the next call. Each event is freed here.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        // The top bit marks events sent by another client and is masked off. Errors arrive in this
        // queue with type 0, so the tests for a non-zero member keep them from matching an absent
        // extension.
        const std::uint8_t type = event->response_type & 0x7f;
        if ((damage_ && type == damageEvent_) || (cursorEvent_ && type == cursorEvent_)) {
            changed = true;
        } else if (type == XCB_GE_GENERIC && inputOpcode_) {
            const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
            changed = changed || (generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION);
        }
        std::free(event);
    }
    return changed;
}

void X11ChangeWatch::rearm() {
    // Subtracting with no region given clears all the accumulated damage.
    if (damage_) xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
}

}  // namespace korvalinth::capture
