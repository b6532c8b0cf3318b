#pragma once

#include "core/shell/FloatingWindowController.h"

class QQmlEngine;

namespace korvalinth::ui {

// Builds the floating session window's content (FloatingHUD.qml) in `engine`.
FloatingWindowController::PanelFactory floatingHudFactory(QQmlEngine& engine);

}  // namespace korvalinth::ui
