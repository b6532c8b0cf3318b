#include "platform/capture/X11ScreenImage.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace korvalinth::capture {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> owned(T* reply) {
    return {reply, &std::free};
}

const xcb_screen_t* screenOf(xcb_connection_t* connection, xcb_window_t root) {
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem; xcb_screen_next(&screens))
        if (screens.data->root == root) return screens.data;
    return nullptr;
}

const xcb_visualtype_t* visualOf(const xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
            if (visuals.data->visual_id == screen->root_visual) return visuals.data;
    return nullptr;
}

int bitsPerPixel(xcb_connection_t* connection, int depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    return 0;
}

// The root window's pixels must be B, G, R, x in memory.
void requireBgrx(xcb_connection_t* connection, xcb_window_t root) {
    const xcb_screen_t* screen = screenOf(connection, root);
    const xcb_visualtype_t* visual = screen ? visualOf(screen) : nullptr;
    if (!visual) throw CaptureStartError("the display does not describe its screen");
    const int bits = bitsPerPixel(connection, screen->root_depth);
    if (bits != 32 || xcb_get_setup(connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        throw CaptureStartError("the display's pixel format is not supported: depth " +
                                std::to_string(screen->root_depth) + " at " + std::to_string(bits) + " bits a pixel");
}

bool present(xcb_connection_t* connection, xcb_extension_t* extension) {
    const auto* data = xcb_get_extension_data(connection, extension);
    return data && data->present;
}

// The cursor image is ARGB with its alpha premultiplied.
void drawPointer(const xcb_xfixes_get_cursor_image_reply_t& cursor, const std::uint32_t* image, const DisplayArea& area,
                 std::uint8_t* pixels, int stride) {
    const int left = cursor.x - cursor.xhot - area.x, top = cursor.y - cursor.yhot - area.y;
    const int fromX = std::max(0, -left), toX = std::min<int>(cursor.width, area.width - left);
    const int fromY = std::max(0, -top), toY = std::min<int>(cursor.height, area.height - top);
    for (int y = fromY; y < toY; ++y) {
        auto* row = pixels + std::size_t(top + y) * std::size_t(stride);
        for (int x = fromX; x < toX; ++x) {
            const std::uint32_t source = image[std::size_t(y) * cursor.width + std::size_t(x)];
            const std::uint32_t alpha = source >> 24;
            if (alpha == 0) continue;
            auto* target = row + std::size_t(left + x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t value = (source >> (8 * channel)) & 0xff;
                target[channel] =
                    std::uint8_t(std::min<std::uint32_t>(255, value + target[channel] * (255 - alpha) / 255));
            }
        }
    }
}

}  // namespace

X11ScreenImage::X11ScreenImage(xcb_connection_t* connection, xcb_window_t root, const DisplayArea& area)
    : connection_(connection), root_(root), area_(area) {
    requireBgrx(connection, root);
    if (present(connection, &xcb_xfixes_id)) {
        auto version =
            owned(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 4, 0), nullptr));
        pointerShown_ = version && version->major_version >= 1;
    }
    attachSharedMemory();
}

X11ScreenImage::~X11ScreenImage() {
    if (segment_) xcb_shm_detach(connection_, segment_);
    if (shared_) ::shmdt(shared_);
    xcb_flush(connection_);
}

// A segment that the display cannot attach (a display on another machine)
// leaves the pixels to come in each reply.
bool X11ScreenImage::attachSharedMemory() {
    if (!present(connection_, &xcb_shm_id)) return false;
    const std::size_t size = std::size_t(stride()) * std::size_t(area_.height);
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = ::shmat(id, nullptr, 0);
    bool attached = false;
    if (address != reinterpret_cast<void*>(-1)) {
        const std::uint32_t segment = xcb_generate_id(connection_);
        auto error =
            owned(xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, std::uint32_t(id), 0)));
        attached = !error && !xcb_connection_has_error(connection_);
        if (attached) {
            segment_ = segment;
            shared_ = static_cast<std::uint8_t*>(address);
        } else {
            ::shmdt(address);
        }
    }
    // Freed once both sides have let it go.
    ::shmctl(id, IPC_RMID, nullptr);
    return attached;
}

bool X11ScreenImage::read() {
    const auto x = std::int16_t(area_.x), y = std::int16_t(area_.y);
    const auto width = std::uint16_t(area_.width), height = std::uint16_t(area_.height);
    xcb_shm_get_image_cookie_t sharedRead{};
    xcb_get_image_cookie_t repliedRead{};
    if (segment_)
        sharedRead =
            xcb_shm_get_image(connection_, root_, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
    else
        repliedRead = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, width, height, ~0u);
    xcb_xfixes_get_cursor_image_cookie_t cursorRead{};
    if (pointerShown_) cursorRead = xcb_xfixes_get_cursor_image(connection_);

    xcb_generic_error_t* error = nullptr;
    if (segment_) {
        auto reply = owned(xcb_shm_get_image_reply(connection_, sharedRead, &error));
        pixels_ = reply ? shared_ : nullptr;
    } else {
        auto reply = owned(xcb_get_image_reply(connection_, repliedRead, &error));
        const std::size_t size = std::size_t(stride()) * std::size_t(area_.height);
        if (reply && std::size_t(xcb_get_image_data_length(reply.get())) >= size) {
            copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + size);
            pixels_ = copy_.data();
        } else {
            pixels_ = nullptr;
        }
    }
    std::free(error);
    if (pointerShown_) {
        auto cursor = owned(xcb_xfixes_get_cursor_image_reply(connection_, cursorRead, nullptr));
        if (cursor) {
            pointerX_ = cursor->x;
            pointerY_ = cursor->y;
            if (pixels_)
                drawPointer(*cursor, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), area_, pixels_, stride());
        }
    }
    return pixels_ != nullptr;
}

}  // namespace korvalinth::capture
