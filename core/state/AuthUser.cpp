/*
 * Converts the signed-in user from and to JSON and into a map for QML; the three forms use the
 * same key names.
 */
#include "core/state/AuthUser.h"

#include "core/json/JsonRecord.h"
#include "core/state/StateProperty.h"

#include <QVariantMap>

namespace korvalinth {

AuthUser AuthUser::fromJson(const boost::json::value& json) {
    json::StrictReader reader(json, "AuthUser");
    // Designated initialisers must follow the declaration order of the struct, so a new field goes
    // in the same place in both.
    return AuthUser{
        .email = reader.optional<std::string>("email"),
        .name = reader.optional<std::string>("name"),
        .image = reader.optional<std::string>("image"),
    };
}

boost::json::value AuthUser::toJson() const {
    return json::ObjectWriter().field("email", email).field("name", name).field("image", image).take();
}

QVariant AuthUser::toQml() const {
    // Each key is present even without a value, so QML reads null rather than undefined.
    return QVariantMap{
        {QStringLiteral("email"), state::toQml(email)},
        {QStringLiteral("name"), state::toQml(name)},
        {QStringLiteral("image"), state::toQml(image)},
    };
}

}  // namespace korvalinth
