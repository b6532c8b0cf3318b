/*
 * Guards the map with one lock and the order of change reports with another, so a reader never
 * waits for a save.
 */
#include "platform/defaults/MemoryDefaults.h"

namespace korvalinth {

std::optional<DefaultsValue> MemoryDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void MemoryDefaults::set(const std::string& key, DefaultsValue value) {
    change([&](Map& values) { values.insert_or_assign(key, std::move(value)); });
}

void MemoryDefaults::remove(const std::string& key) {
    change([&](Map& values) { values.erase(key); });
}

void MemoryDefaults::change(const std::function<void(Map&)>& edit) {
    // Held until `changed` returns, so an older snapshot cannot be saved over a newer one. An
    // override that calls `set` or `remove` would deadlock here.
    std::lock_guard order(changeMutex_);
    Map snapshot;
    {
        std::lock_guard lock(mutex_);
        edit(values_);
        snapshot = values_;
    }
    changed(snapshot);
}

}  // namespace korvalinth
