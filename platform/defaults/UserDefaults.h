#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvalinth {

using Date = std::chrono::system_clock::time_point;

// One stored value. Its kind survives a restart: a text stored under a key that
// is usually a yes/no value reads back as a text.
struct DefaultsValue {
    using List = std::vector<DefaultsValue>;
    std::variant<bool, std::int64_t, double, std::string, Date, List> value;

    bool operator==(const DefaultsValue&) const = default;

    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value);
    }
};

// The user-defaults store: typed values under text keys, persisted at once.
// Safe to use from any thread.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;

    // Typed readings; each yields nothing when the stored kind differs.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    // A number stored as an integer or a double.
    std::optional<double> number(const std::string& key) const;

    // The plain boolean reading: false when absent; numbers are true when
    // non-zero; texts "1", "true", "yes" (any case) are true.
    bool boolReading(const std::string& key) const;
};

}  // namespace korvalinth
