#pragma once

// How often the shared log store holds a line, for tests that check what was logged.

#include "core/logging/LogStore.h"

#include <algorithm>
#include <string>

namespace korvalinth::testing {

inline int loggedTimes(const std::string& message) {
    const auto& entries = LogStore::shared().entries();
    return static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == message; }));
}

inline int loggedTimesStartingWith(const std::string& prefix) {
    const auto& entries = LogStore::shared().entries();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                          [&](const auto& entry) { return entry.message.starts_with(prefix); }));
}

}  // namespace korvalinth::testing
