#pragma once

#include "platform/runtime/Asio.h"

#include <functional>
#include <string>

namespace korvalinth::websession {

// Opens a web address in the desktop's browser. The caller hands it only
// absolute http and https URLs.
class UrlOpener {
public:
    // Why the browser could not be opened; never holds the address's query
    // or fragment.
    using FailureHandler = std::function<void(std::string reason)>;

    virtual ~UrlOpener() = default;
    // Returns at once. `failed` is called once, on any thread, when no
    // browser could be started; never while the opener still runs or when it
    // succeeded.
    virtual void open(const std::string& url, FailureHandler failed) = 0;
};

// The desktop's own opener (xdg-open), run as a process of its own whose exit
// status is awaited on `pool`: a status other than 0, or no such program, is
// a failure, with the program's error output as part of the reason. An
// opener that never ends holds nothing but its watch (some return only when
// the browser closes). Any thread.
class DesktopUrlOpener final : public UrlOpener {
public:
    explicit DesktopUrlOpener(asio::any_io_executor pool, std::string program = "xdg-open")
        : pool_(std::move(pool)), program_(std::move(program)) {}

    void open(const std::string& url, FailureHandler failed) override;

private:
    asio::any_io_executor pool_;
    std::string program_;
};

}  // namespace korvalinth::websession
