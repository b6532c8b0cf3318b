#pragma once

#include "platform/capture/DisplayCapturer.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace korvalinth::capture {

// The pixels of one area of an X display's root window, read anew on each
// read(): through shared memory where the display shares it (a local
// display), else in the reply. The pointer is drawn in, as the user sees it.
// Pixels are B, G, R, x in memory; the display must store them so (depth 24
// or 32 at 32 bits a pixel, the form of every current X server).
class X11ScreenImage {
public:
    // Throws CaptureStartError for a display whose pixels are stored
    // otherwise. Uses the connection from the calling thread only.
    X11ScreenImage(xcb_connection_t* connection, xcb_window_t root, const DisplayArea& area);
    ~X11ScreenImage();
    X11ScreenImage(const X11ScreenImage&) = delete;
    X11ScreenImage& operator=(const X11ScreenImage&) = delete;

    // False when the display refused the read or did not answer.
    bool read();

    const std::uint8_t* pixels() const noexcept { return pixels_; }
    int stride() const noexcept { return area_.width * 4; }
    // Whether the pointer is drawn in (the display has XFixes), and where its
    // hot spot was at the last read, in root coordinates.
    bool pointerShown() const noexcept { return pointerShown_; }
    int pointerX() const noexcept { return pointerX_; }
    int pointerY() const noexcept { return pointerY_; }

private:
    bool attachSharedMemory();

    xcb_connection_t* connection_;
    xcb_window_t root_;
    DisplayArea area_;
    bool pointerShown_ = false;  // the display has XFixes
    std::uint32_t segment_ = 0;  // the display's name of the shared memory; 0: none
    std::uint8_t* shared_ = nullptr;
    std::vector<std::uint8_t> copy_;  // the pixels of a reply, without shared memory
    std::uint8_t* pixels_ = nullptr;
    int pointerX_ = -1;
    int pointerY_ = -1;
};

}  // namespace korvalinth::capture
