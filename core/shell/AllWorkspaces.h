#pragma once

class QWindow;

namespace korvalinth {

// Asks the window manager to show `window` on every workspace. Call it
// before the window is first shown; it does nothing off X11.
void showOnAllWorkspaces(QWindow& window);

}  // namespace korvalinth
