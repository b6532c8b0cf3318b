/*
 * Builds the request body with ObjectWriter, whose optional overload skips unset fields.
 */
#include "core/http/GetTurnServerRequest.h"

#include "core/json/JsonRecord.h"

namespace korvalinth {

boost::json::value GetTurnServerRequest::toJson() const {
    return json::ObjectWriter().field("roomId", roomId).field("ttl", ttl).take();
}

}  // namespace korvalinth
