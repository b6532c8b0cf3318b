#pragma once

#include "app/AppEnvironment.h"
#include "platform/runtime/Runtime.h"

#include <optional>

namespace korvalinth::ui {

// A window harness over the application's own environment. It quits as the
// application does: the window goes, then the runtime stops, and only then is
// the environment (whose start sequence may still wait) destroyed.
template <class Harness>
class RealEnvironmentHarness : public Harness {
protected:
    void TearDown() override {
        this->window_.reset();
        rt_.stop();
        environment_.reset();
    }
    runtime::Runtime rt_{2};
    std::optional<AppEnvironment> environment_;
};

}  // namespace korvalinth::ui
