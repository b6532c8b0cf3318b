#pragma once

#include "platform/defaults/UserDefaults.h"

#include <functional>
#include <map>
#include <mutex>

namespace korvalinth {

// A user-defaults store held in memory; the persistent store builds on it.
class MemoryDefaults : public UserDefaults {
public:
    using Map = std::map<std::string, DefaultsValue>;

    MemoryDefaults() = default;
    explicit MemoryDefaults(Map initial) : values_(std::move(initial)) {}

    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;

protected:
    // Called after every change with the whole new content, in change order.
    virtual void changed(const Map& /*snapshot*/) {}

private:
    void change(const std::function<void(Map&)>& edit);

    mutable std::mutex mutex_;
    Map values_;
    std::mutex changeMutex_;  // orders `changed` calls
};

}  // namespace korvalinth
