#pragma once

#include <chrono>
#include <cstdint>

namespace korvalinth::diagnostics {

// The wall clock the checks read for their durations and the clock comparison.
class DiagnosticsClock {
public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~DiagnosticsClock() = default;
    virtual Date now() = 0;

    static DiagnosticsClock& system();
};

// Whole milliseconds from `start` to `end`, truncated toward zero.
inline std::int64_t elapsedMs(DiagnosticsClock::Date start, DiagnosticsClock::Date end) {
    const double seconds = std::chrono::duration<double>(end - start).count();
    return static_cast<std::int64_t>(seconds * 1000.0);
}

}  // namespace korvalinth::diagnostics
