#pragma once

#include "core/update/UpdateFramework.h"
#include "core/update/UpdateLaunchTracker.h"
#include "core/update/UpdaterDriver.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/MainExecutor.h"

#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>

namespace korvalinth {

// The observable front end of the software updates: the state the settings
// screen shows and the check its button starts. Main thread.
class Updater : public QObject {
    Q_OBJECT
    // {kind: one of Phase::Kind's names, text: the version or the error's text}
    Q_PROPERTY(QVariant phase READ phaseForQml NOTIFY phaseChanged)
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
    Q_PROPERTY(bool installationDeferred READ installationDeferred NOTIFY installationDeferredChanged)
    Q_PROPERTY(bool hasController READ hasController NOTIFY controllerChanged)

public:
    struct Phase {
        enum class Kind { idle, checking, available, noUpdate, downloading, readyToInstall, error };
        Kind kind = Kind::idle;
        std::string text;  // available: the display version; error: the error's text

        static Phase available(std::string version) { return {Kind::available, std::move(version)}; }
        static Phase error(std::string message) { return {Kind::error, std::move(message)}; }

        bool operator==(const Phase&) const = default;
    };

    // With a launch tracker on the standard user-defaults store.
    explicit Updater(QObject* parent = nullptr);
    explicit Updater(std::unique_ptr<UpdateLaunchTracker> launchTracker, QObject* parent = nullptr);
    ~Updater() override;

    // What the composition root's start gives the one set-up of the updates.
    struct SetUp {
        bool automaticChecks = true;
        bool automaticDownloads = true;
        // True while an install must wait (a remote session, a file transfer).
        std::function<bool()> installationBlocked;
        update::ControllerFactory makeController;
        runtime::MainExecutor main;
    };
    // Only while no controller exists: installs the blocking rule in the updater
    // and its driver, makes the framework's controller with the driver as its
    // delegates, applies the two switches and starts the refresh.
    void setUp(SetUp setUp);

    const Phase& phase() const noexcept { return phase_; }
    bool canCheck() const noexcept { return canCheck_; }
    bool installationDeferred() const noexcept { return installationDeferred_; }
    update::UpdaterController* controller() const noexcept { return controller_.get(); }
    bool hasController() const noexcept { return controller_ != nullptr; }

    void setPhase(Phase phase);
    void setCanCheck(bool value);
    void setInstallationDeferred(bool value);
    void setController(std::shared_ptr<update::UpdaterController> controller);
    void setInstallationBlocked(std::function<bool()> rule) { installationBlocked_ = std::move(rule); }

    UpdaterDriver& driver() noexcept { return driver_; }
    UpdateLaunchTracker& launchTracker() noexcept { return *launchTracker_; }

    // With a controller: refreshes the state now and then every second on `main`
    // (a running refresh is replaced). Without one, nothing.
    void start(runtime::MainExecutor main);
    // Whether a check may start, the blocking rule's answer to the driver, and
    // whether an install waits for it.
    void refreshState();

    // Records this launch, and tells the framework that it runs well.
    UpdateLaunchConfirmation confirmLaunch(const update::AppBundle& bundle);

    // With a controller whose updater can check now: phase checking, and the
    // framework's user-initiated check starts. Otherwise nothing.
    Q_INVOKABLE void checkForUpdates();

    // The settings screen's switches: applied to the framework's updater when
    // a controller exists; before that the set-up applies the stored settings.
    Q_INVOKABLE void applyAutomaticChecks(bool enabled);
    Q_INVOKABLE void applyAutomaticDownloads(bool enabled);

Q_SIGNALS:
    void phaseChanged();
    void canCheckChanged();
    void installationDeferredChanged();
    void controllerChanged();

private:
    QVariant phaseForQml() const;

    Phase phase_;
    bool canCheck_ = true;
    bool installationDeferred_ = false;
    UpdaterDriver driver_;
    std::unique_ptr<UpdateLaunchTracker> launchTracker_;
    // Declared after the driver, its delegate, so that it goes first.
    std::shared_ptr<update::UpdaterController> controller_;
    runtime::KeptTask stateTask_;
    std::function<bool()> installationBlocked_;
};

}  // namespace korvalinth
