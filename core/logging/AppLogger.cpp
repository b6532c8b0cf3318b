/*
 * Writes each message to the journal at once and queues a copy for LogStore on the main thread, so
 * an entry may appear there after the call has returned. The level methods differ only in the
 * priority and level they pass to one helper. The first use of shared() also routes reported task
 * failures into this logger.
 */
#include "core/logging/AppLogger.h"

#include "core/BuildInfo.h"
#include "core/logging/LogStore.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/TaskFailures.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace korvalinth {
namespace {

void log(int priority, LogStore::Level level, std::string_view message, AppLogger::Category category) {
    // The copy supplies the terminating zero that %s needs, and it outlives the caller's view
    // until the main thread runs the append.
    std::string text(message);
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                    kBundleIdentifier, "KORVALINTH_CATEGORY=%s", AppLogger::text(category), nullptr);
    runtime::postToMainThread([level, category, text = std::move(text)]() mutable {
        LogStore::shared().append(level, category, std::move(text));
    });
}

}  // namespace

AppLogger& AppLogger::shared() {
    static AppLogger& logger = *[] {
        static AppLogger instance;
        // Uses the instance directly: calling shared() from here could re-enter its unfinished
        // initialisation.
        runtime::setTaskFailureLog([](const std::string& line) { instance.error(line, Category::general); });
        return &instance;
    }();
    return logger;
}

void AppLogger::debug(std::string_view message, Category category) const {
    log(LOG_DEBUG, LogStore::Level::debug, message, category);
}
void AppLogger::info(std::string_view message, Category category) const {
    log(LOG_INFO, LogStore::Level::info, message, category);
}
void AppLogger::warning(std::string_view message, Category category) const {
    log(LOG_ERR, LogStore::Level::warning, message, category);
}
void AppLogger::error(std::string_view message, Category category) const {
    log(LOG_ERR, LogStore::Level::error, message, category);
}

const char* AppLogger::text(Category category) noexcept {
    switch (category) {
        case Category::general: return "general";
        case Category::signal: return "signal";
        case Category::rtc: return "rtc";
        case Category::system: return "system";
    }
    return "general";
}

}  // namespace korvalinth
