/*
 * Builds the QML form of the permissions: a map of plain booleans under the field names.
 */
#include "core/state/RoomState.h"

#include <QVariantMap>

namespace korvalinth {

QVariant ConnectionPermissions::toQml() const {
    return QVariantMap{
        {QStringLiteral("allowRemoteControl"), allowRemoteControl},
        {QStringLiteral("allowFileTransfer"), allowFileTransfer},
    };
}

}  // namespace korvalinth
