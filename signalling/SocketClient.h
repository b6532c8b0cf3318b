#pragma once
// The acknowledgement handle of a server event, on its own until the
// signalling client that carries it is in place.
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
namespace korvalinth::signalling {
class SocketClient {
public:
    struct AckHandler {
        std::function<void(boost::json::array)> respond;
        void respondError(std::optional<std::string> code, const std::string& message) const {
            boost::json::object o{{"status", "error"}, {"message", message}};
            if (code) o["code"] = *code;
            respond(boost::json::array{o});
        }
    };
};
}  // namespace korvalinth::signalling
