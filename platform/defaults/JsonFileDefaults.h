#pragma once

#include "platform/defaults/MemoryDefaults.h"

#include <boost/json/value.hpp>

#include <filesystem>

namespace korvalinth {

// The user-defaults store on Linux: one JSON file, each value tagged with its
// kind, rewritten atomically (temporary file, then rename) with mode 0600 after
// every change. A file that cannot be read is set aside as "<name>.corrupt".
// With an empty path nothing is read or written.
class JsonFileDefaults final : public MemoryDefaults {
public:
    explicit JsonFileDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/korvalinth/defaults.json (~/.config when unset, the
    // home folder being $HOME or else the password database's). Empty when no
    // home folder is known: the settings then last for this run only.
    static std::filesystem::path standardLocation();

    static boost::json::value encode(const DefaultsValue& value);
    static std::optional<DefaultsValue> decode(const boost::json::value& json);

protected:
    void changed(const Map& snapshot) override;

private:
    static Map load(const std::filesystem::path& file);

    std::filesystem::path file_;
};

}  // namespace korvalinth
