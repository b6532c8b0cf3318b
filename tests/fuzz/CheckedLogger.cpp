// The logger of the fuzz targets: keeps nothing, and stops the run on a line
// that text from outside could forge (a control character) or inflate.
#include "core/logging/AppLogger.h"

#include <cstdio>
#include <cstdlib>

namespace korvalinth {
namespace {

constexpr std::size_t kMaxLineBytes = 4096;

void check(std::string_view message) {
    bool forged = false;
    for (unsigned char c : message) forged = forged || c < 0x20 || c == 0x7f;
    if (!forged && message.size() <= kMaxLineBytes) return;
    std::fprintf(stderr, "unsafe log line (%zu bytes): %.*s\n", message.size(), static_cast<int>(message.size()),
                 message.data());
    std::abort();
}

}  // namespace

AppLogger& AppLogger::shared() {
    static AppLogger logger;
    return logger;
}

void AppLogger::debug(std::string_view message, Category) const { check(message); }
void AppLogger::info(std::string_view message, Category) const { check(message); }
void AppLogger::warning(std::string_view message, Category) const { check(message); }
void AppLogger::error(std::string_view message, Category) const { check(message); }

const char* AppLogger::text(Category) noexcept { return "fuzz"; }

}  // namespace korvalinth
