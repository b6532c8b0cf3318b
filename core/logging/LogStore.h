#pragma once

#include "core/logging/AppLogger.h"
#include "core/logging/LogFileCap.h"
#include "platform/runtime/WorkerThread.h"

#include <QDateTime>
#include <QObject>
#include <QUuid>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth {

// The recent log entries (main thread) plus one log file per local day.
class LogStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY entriesChanged)

public:
    enum class Level { debug, info, warning, error };  // ordered

    struct Entry {
        QUuid id;
        QDateTime timestamp;
        Level level;
        AppLogger::Category category;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    static constexpr std::size_t maxEntries = 2000;
    // A day's log file grows no further than this; a busy day of a host writes
    // a few MiB.
    static constexpr std::uint64_t maxFileBytesPerDay = 50 * 1024 * 1024;

    using Clock = std::function<QDateTime()>;

    // `logDirectory` is created here, and only here; an empty one keeps the
    // entries in memory only.
    LogStore(std::filesystem::path logDirectory, Clock clock, std::uint64_t maxFileBytes = maxFileBytesPerDay);
    ~LogStore() override;

    static LogStore& shared();
    // $XDG_STATE_HOME/korvalinthNative (~/.local/state when unset, the home
    // folder being $HOME or else the password database's). Empty when no home
    // folder is known: no log file is written then.
    static std::filesystem::path standardLogDirectory();

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    int count() const noexcept { return static_cast<int>(entries_.size()); }
    void setEntries(std::vector<Entry> entries);
    void append(Level level, AppLogger::Category category, std::string message);
    void clear();
    std::filesystem::path currentLogFileURL() const;
    const std::filesystem::path& logDirectory() const noexcept { return logDirectory_; }

    // Blocks until the file writes submitted so far are done.
    void waitForFileWrites();

    static const char* rawValue(Level level) noexcept;
    static std::optional<Level> levelFromRawValue(std::string_view raw) noexcept;
    static std::string fileLine(const Entry& entry);

Q_SIGNALS:
    void entriesChanged();
    // The finer-grained changes, each followed by entriesChanged: one entry
    // added at the end; `count` oldest entries removed from the front; the
    // whole list replaced (clear, setEntries).
    void entryAppended();
    void oldestDropped(int count);
    void entriesReplaced();

private:
    void writeToFile(const Entry& entry);

    std::filesystem::path logDirectory_;
    Clock clock_;
    std::vector<Entry> entries_;
    LogFileCap fileCap_;  // used on fileQueue_
    runtime::WorkerThread fileQueue_{"logfile"};
};

}  // namespace korvalinth
