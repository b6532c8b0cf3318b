#pragma once

#include "platform/runtime/Runtime.h"

#include <boost/url/url.hpp>

#include <functional>
#include <optional>
#include <string>

namespace korvalinth {

// What saving a signalling server in the settings does, step by step: the
// new choice is made (none: back to the automatic choice among the built-in
// servers), a remote session in progress ends with "bye" to its controller,
// and only then the signalling connection restarts on the new choice.
struct SignalServerSwitch {
    std::function<awaitable<void>(std::optional<boost::urls::url>)> choose;
    std::function<std::optional<std::string>()> currentRoom;
    std::function<awaitable<void>(std::string)> endSessionWithBye;
    std::function<awaitable<void>()> stopSignalling;
    std::function<awaitable<void>()> startSignalling;

    // `server` as saved: "" or a URL the settings screen accepted. A text
    // that is neither changes nothing.
    awaitable<void> apply(std::string server) const;
};

}  // namespace korvalinth
