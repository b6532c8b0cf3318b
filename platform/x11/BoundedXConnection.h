#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace korvalinth::x11 {

// An xcb connection to an X display that waits on the display for at most a
// time limit, from its opening or from the limit's last renewal: at the limit
// its socket is shut down for reading, so that the connection set-up, or a
// reply still awaited, fails instead of waiting on a display that does not
// answer. Requests refused by the display come back as errors of their
// replies; nothing process-wide is touched. One thread uses it; it closes its
// connection when destroyed.
class BoundedXConnection {
public:
    // `displayName` empty: $DISPLAY. Local displays (":N", "unix:N") are
    // reached through their abstract or file-system socket, others over TCP;
    // the Xauthority cookie for the display is sent when there is one.
    BoundedXConnection(const std::string& displayName, std::chrono::milliseconds limit);
    ~BoundedXConnection();
    BoundedXConnection(const BoundedXConnection&) = delete;
    BoundedXConnection& operator=(const BoundedXConnection&) = delete;

    // The set-up connection, or null when the display could not be reached,
    // refused the client or did not answer.
    xcb_connection_t* connection() const noexcept { return connection_; }
    // The root window of the display's screen; only with a connection.
    xcb_window_t root() const noexcept { return root_; }
    // Whether the limit ran out: the display did not answer in time (and
    // every later request on the connection fails).
    bool timedOut() const;

    // A connection kept open: the display has `limit` from now to answer
    // what is asked of it next.
    void renewLimit(std::chrono::milliseconds limit);
    // No limit runs until the next renewal, while the connection is not
    // waited on (the caller polls its descriptor with its own time-out).
    void suspendLimit();
    // From any thread: the limit runs out now, and a reply awaited fails at once.
    void cutOff();

private:
    void guard();

    int socket_ = -1;  // owned by the connection once it is set up
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::chrono::steady_clock::time_point deadline_;
    bool limited_ = true;
    bool cutOff_ = false;
    bool closing_ = false;
    bool timedOut_ = false;
    std::thread guard_;
};

}  // namespace korvalinth::x11
