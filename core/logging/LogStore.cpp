/*
 * Keeps a bounded list of log entries in memory, tells Qt views about its changes, and copies
 * appended entries to a dated text file. An append updates the list and emits its signals on the
 * calling thread, then formats the line and hands it to fileQueue_, where the size cap is
 * consulted and the file written. The worker gets its own copies of path and line, so it never
 * reads the list; the cap's state is touched only there once the store is built.
 */
#include "core/logging/LogStore.h"

#include "platform/device/HomeFolder.h"

#include <QLocale>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace korvalinth {
namespace fs = std::filesystem;

namespace {

// Opens and closes the file for each line, so no descriptor has to be switched when the day
// changes. If the file can't be opened the line is dropped silently, since logging a logging
// failure would come back here.
void appendLine(const fs::path& file, const std::string& line) {
    // A link planted at the day's file name is not followed.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    // write may take only part of the line, so the loop goes on from what was accepted. An
    // interrupted call is retried; any other error, or zero bytes, gives up on the rest.
    while (done < line.size()) {
        auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// A failure to create the directory is ignored: the entries in memory work without it.
LogStore::LogStore(fs::path logDirectory, Clock clock, std::uint64_t maxFileBytes)
    : logDirectory_(std::move(logDirectory)), clock_(std::move(clock)), fileCap_(maxFileBytes) {
    std::error_code ignored;
    if (!logDirectory_.empty()) fs::create_directories(logDirectory_, ignored);
}

LogStore::~LogStore() = default;

LogStore& LogStore::shared() {
    // Allocated and never deleted, so no static destructor takes it away from code that still logs
    // during exit.
    static auto* store = new LogStore(standardLogDirectory(), [] { return QDateTime::currentDateTime(); });
    return *store;
}

fs::path LogStore::standardLogDirectory() {
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    fs::path base;
    // Only an absolute path is accepted; a relative or empty value is treated like an unset one.
    if (stateHome != nullptr && *stateHome == '/') {
        base = stateHome;
    } else if (auto home = platform::homeFolder()) {
        base = *home / ".local" / "state";
    } else {
        return {};
    }
    return base / "korvalinthNative";
}

// Equality includes the id and timestamp, so only a truly identical list is skipped without
// signals. The new entries are neither trimmed to maxEntries nor written to the file.
void LogStore::setEntries(std::vector<Entry> entries) {
    if (entries == entries_) return;
    entries_ = std::move(entries);
    Q_EMIT entriesReplaced();
    Q_EMIT entriesChanged();
}

void LogStore::append(Level level, AppLogger::Category category, std::string message) {
    entries_.push_back(Entry{QUuid::createUuid(), clock_(), level, category, std::move(message)});
    Q_EMIT entryAppended();
    Q_EMIT entriesChanged();
    // Listeners see the addition first and the removal second. With 2000 entries held, an append
    // reports 2001, then drops one and reports 2000. The excess can be larger after setEntries has
    // installed a longer list.
    if (entries_.size() > maxEntries) {
        const auto excess = static_cast<std::ptrdiff_t>(entries_.size() - maxEntries);
        entries_.erase(entries_.begin(), entries_.begin() + excess);
        Q_EMIT oldestDropped(static_cast<int>(excess));
        Q_EMIT entriesChanged();
    }
    // Read after the trimming, because erasing moves the elements; the newest entry is still the
    // last one.
    writeToFile(entries_.back());
}

void LogStore::clear() {
    entries_.clear();
    Q_EMIT entriesReplaced();
    Q_EMIT entriesChanged();
}

fs::path LogStore::currentLogFileURL() const {
    const QString day = QLocale::c().toString(clock_(), QStringLiteral("yyyy-MM-dd"));
    return logDirectory_ / ("app-" + day.toStdString() + ".log");
}

void LogStore::writeToFile(const Entry& entry) {
    if (logDirectory_.empty()) return;
    // The day's file is chosen now, from the clock, not from the entry.
    fileQueue_.submit([this, file = currentLogFileURL(), line = fileLine(entry), time = entry.timestamp] {
        switch (fileCap_.admit(file, line.size())) {
            case LogFileCap::Verdict::write: return appendLine(file, line);
            // The notice takes the place of the first line that does not fit and carries that
            // line's time. Its id is left null because fileLine does not print one.
            case LogFileCap::Verdict::writeNotice:
                return appendLine(file, fileLine({QUuid(), time, Level::warning, AppLogger::Category::system,
                                                  LogFileCap::noticeText(fileCap_.maxBytes())}));
            case LogFileCap::Verdict::drop: return;
        }
    });
}

void LogStore::waitForFileWrites() { fileQueue_.waitIdle(); }

const char* LogStore::rawValue(Level level) noexcept {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::warning: return "warning";
        case Level::error: return "error";
    }
    return "debug";
}

// The match is exact and in lower case: "info" is found, "INFO" as printed in the file is not.
std::optional<LogStore::Level> LogStore::levelFromRawValue(std::string_view raw) noexcept {
    for (auto level : {Level::debug, Level::info, Level::warning, Level::error}) {
        if (raw == rawValue(level)) return level;
    }
    return std::nullopt;
}

std::string LogStore::fileLine(const Entry& entry) {
    std::string level = rawValue(entry.level);
    // Works because the level names consist of a to z only: 'd' is 100, and 100 - 97 + 65 gives
    // 68, 'D'.
    for (auto& c : level) c = static_cast<char>(c - 'a' + 'A');
    const QString time = QLocale::c().toString(entry.timestamp, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return time.toStdString() + " [" + level + "] [" + AppLogger::text(entry.category) + "] " + entry.message +
           "\n";
}

}  // namespace korvalinth
