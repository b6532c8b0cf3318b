#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvalinth {

// The body of the signalling server's "api/get-turn-server" request; absent
// values leave their keys out, so an empty request is "{}".
struct GetTurnServerRequest {
    std::optional<std::string> roomId;
    std::optional<std::int64_t> ttl;

    boost::json::value toJson() const;
};

}  // namespace korvalinth
