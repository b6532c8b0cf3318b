#pragma once

#include <string>

namespace korvalinth::websession {

// Opens a web address in the desktop's browser. The caller hands it only
// absolute http and https URLs.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the address is not a valid URL or no browser could be started.
    virtual bool open(const std::string& url) = 0;
};

// The desktop's own handler (xdg-open on Linux), through QDesktopServices.
// Main thread.
class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override;
};

}  // namespace korvalinth::websession
