/*
 * Decides line by line whether a log file may still grow, remembering one file at a time.
 */
#include "core/logging/LogFileCap.h"

namespace korvalinth {

LogFileCap::Verdict LogFileCap::admit(const std::filesystem::path& file, std::size_t bytes) {
    if (file != file_) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        file_ = file;
        // Bytes already in the file count, so a restarted process continues the same allowance.
        written_ = error ? 0 : size;
        full_ = false;
    }
    if (full_) return Verdict::drop;
    // With a limit of 100 and 90 written, 10 bytes still fit; 11 bring the notice.
    if (written_ + bytes <= maxBytes_) {
        written_ += bytes;
        return Verdict::write;
    }
    // From here even a shorter line that would fit is dropped, until another file is named.
    full_ = true;
    return Verdict::writeNotice;
}

std::string LogFileCap::noticeText(std::uint64_t maxBytes) {
    return "log file reached its limit of " + std::to_string(maxBytes) +
           " bytes for the day; later lines of the day are not written to it";
}

}  // namespace korvalinth
