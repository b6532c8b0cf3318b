#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvalinth {

// Bounds each day's log file: the lines that would take it past `maxBytes`
// are dropped, and one notice says so. Used on the log file's own thread.
class LogFileCap {
public:
    explicit LogFileCap(std::uint64_t maxBytes) : maxBytes_(maxBytes) {}

    enum class Verdict { write, writeNotice, drop };
    // What to append to `file` instead of a line of `bytes`.
    Verdict admit(const std::filesystem::path& file, std::size_t bytes);

    static std::string noticeText(std::uint64_t maxBytes);
    std::uint64_t maxBytes() const noexcept { return maxBytes_; }

private:
    std::uint64_t maxBytes_;
    std::filesystem::path file_;
    std::uint64_t written_ = 0;  // bytes in `file_`
    bool full_ = false;
};

}  // namespace korvalinth
