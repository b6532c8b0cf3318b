#pragma once

#include <string_view>

namespace korvalinth::signalling {

// True when the text of a Socket.IO connection error says the server refused
// the connection's token (missing, invalid or not accepted), as opposed to a
// connection that never reached it. Letter case does not matter.
bool isAuthRejection(std::string_view errorText);

}  // namespace korvalinth::signalling
