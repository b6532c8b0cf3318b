/*
 * Compares the running version with the one stored at the previous launch, then stores the running
 * one for next time. The result goes to the log and to the caller.
 */
#include "core/update/UpdateLaunchTracker.h"

#include "core/logging/AppLogger.h"
#include "platform/defaults/JsonFileDefaults.h"

namespace korvalinth {

std::unique_ptr<UpdateLaunchTracker> UpdateLaunchTracker::onStandardStore() {
    auto defaults = std::make_shared<JsonFileDefaults>(JsonFileDefaults::standardLocation());
    // The tracker keeps a plain pointer to the store; moving the shared pointer into owned_ leaves
    // the object where it is and keeps it alive as long as the tracker.
    auto tracker = std::make_unique<UpdateLaunchTracker>(*defaults);
    tracker->owned_ = std::move(defaults);
    return tracker;
}

UpdateLaunchConfirmation UpdateLaunchTracker::confirmLaunch(const update::AppBundle& bundle) {
    UpdateLaunchConfirmation confirmation;
    confirmation.current = {bundle.version.value_or("unknown"), bundle.build.value_or("unknown")};
    // The old values must be read before they are overwritten below. Unless both keys are present,
    // the launch counts as the initial one.
    if (auto version = defaults_->string(versionKey)) {
        if (auto build = defaults_->string(buildKey)) confirmation.previous = AppLaunchVersion{*version, *build};
    }
    defaults_->set(versionKey, DefaultsValue{confirmation.current.version});
    defaults_->set(buildKey, DefaultsValue{confirmation.current.build});

    const auto& logger = AppLogger::shared();
    const auto category = AppLogger::Category::system;
    // Any difference counts, also in the build alone: "1.4.2 (57)" followed by "1.4.2 (58)" is an
    // update.
    if (confirmation.isUpdate()) {
        logger.info("Update first launch confirmed: " + confirmation.previous->text() + " -> " +
                        confirmation.current.text(),
                    category);
    } else if (confirmation.previous) {
        logger.debug("Launch confirmed: " + confirmation.current.text(), category);
    } else {
        logger.info("Initial launch confirmed: " + confirmation.current.text(), category);
    }
    return confirmation;
}

}  // namespace korvalinth
