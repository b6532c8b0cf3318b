#pragma once

#include <string>
#include <string_view>

namespace korvalinth {

// The one logger. Each call writes to the system log (the journal) at the
// call's mapped level and appends an entry to LogStore on the main thread. It
// never waits and never fails; callable from any thread.
class AppLogger {
public:
    enum class Category { general, signal, rtc, system };

    static AppLogger& shared();

    void debug(std::string_view message, Category category) const;
    void info(std::string_view message, Category category) const;
    void warning(std::string_view message, Category category) const;
    void error(std::string_view message, Category category) const;

    static const char* text(Category category) noexcept;

private:
    AppLogger() = default;
};

}  // namespace korvalinth
