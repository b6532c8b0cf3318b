#pragma once

#include "platform/capture/DisplayCapturer.h"

typedef struct _XDisplay Display;

namespace korvalinth::capture {

// Whether a part of the screen changed since the last look: X damage within
// the area, or the pointer moved or changed its shape. On its own X
// connection; used from one thread at a time. Without the damage extension
// every look reports a change.
class ScreenChanges {
public:
    explicit ScreenChanges(const DisplayArea& area);
    ~ScreenChanges();
    ScreenChanges(const ScreenChanges&) = delete;
    ScreenChanges& operator=(const ScreenChanges&) = delete;

    bool changedSinceLastCall();

private:
    bool damaged();
    bool pointerChanged();

    DisplayArea area_;
    Display* display_ = nullptr;
    unsigned long damage_ = 0;  // the root window's Damage
    unsigned long region_ = 0;  // an XFixes region the damage is taken into
    int fixesEventBase_ = 0;
    int pointerX_ = -1;
    int pointerY_ = -1;
};

}  // namespace korvalinth::capture
