#include "signalling/ConnectErrorText.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvalinth::signalling {

bool isAuthRejection(std::string_view errorText) {
    std::string text(errorText);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* marker : {"authentication", "missing_token", "no token", "invalid token", "auth_token"}) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace korvalinth::signalling
