/*
 * Keeps the update state the settings screen binds to and passes its requests on to the
 * framework's controller. The set-up wires the blocking rule, the driver and the controller
 * together once, then starts a loop that polls the controller every second. Phases come from the
 * driver's callbacks, apart from the checking phase, which the user's check sets itself. Until a
 * controller exists, checks, switches and refreshes do nothing.
 */
#include "core/update/Updater.h"

#include "core/state/StateProperty.h"

#include <QPointer>
#include <QVariantMap>

#include <chrono>

namespace korvalinth {

namespace {

QString kindName(Updater::Phase::Kind kind) {
    using Kind = Updater::Phase::Kind;
    switch (kind) {
        case Kind::idle: return QStringLiteral("idle");
        case Kind::checking: return QStringLiteral("checking");
        case Kind::available: return QStringLiteral("available");
        case Kind::noUpdate: return QStringLiteral("noUpdate");
        case Kind::downloading: return QStringLiteral("downloading");
        case Kind::readyToInstall: return QStringLiteral("readyToInstall");
        case Kind::error: return QStringLiteral("error");
    }
    return {};
}

}  // namespace

Updater::Updater(QObject* parent) : Updater(UpdateLaunchTracker::onStandardStore(), parent) {}

Updater::Updater(std::unique_ptr<UpdateLaunchTracker> launchTracker, QObject* parent)
    : QObject(parent), launchTracker_(std::move(launchTracker)) {}

Updater::~Updater() = default;

void Updater::setPhase(Phase phase) {
    state::store(phase_, std::move(phase), [this] { Q_EMIT phaseChanged(); });
}

void Updater::setCanCheck(bool value) {
    state::store(canCheck_, value, [this] { Q_EMIT canCheckChanged(); });
}

void Updater::setInstallationDeferred(bool value) {
    state::store(installationDeferred_, value, [this] { Q_EMIT installationDeferredChanged(); });
}

void Updater::setController(std::shared_ptr<update::UpdaterController> controller) {
    state::store(controller_, std::move(controller), [this] { Q_EMIT controllerChanged(); });
}

void Updater::setUp(SetUp setUp) {
    // A second set-up changes nothing, so the first controller and its refresh task stay. Both
    // functions in `setUp` must be callable, and the factory must return a controller, because
    // they are used below without a test.
    if (controller_) return;
    driver_.setOwner(this);
    setInstallationBlocked(setUp.installationBlocked);
    driver_.setInstallationBlockedProvider(setUp.installationBlocked);
    driver_.setInstallationBlocked(setUp.installationBlocked());
    // The driver needs its owner and the real blocking rule by now: the factory starts the
    // framework's updater, which may call its delegates from then on.
    setController(setUp.makeController(driver_, driver_));
    controller_->updater().setAutomaticallyChecksForUpdates(setUp.automaticChecks);
    controller_->updater().setAutomaticallyDownloadsUpdates(setUp.automaticDownloads);
    start(setUp.main);
}

void Updater::start(runtime::MainExecutor main) {
    if (!controller_) return;
    stateTask_.cancel();
    // Refreshing here spares the screen the first second of waiting, as the loop sleeps before it
    // refreshes.
    refreshState();
    // The task holds the updater and the controller weakly and ends when either goes.
    stateTask_.start("updater state", main, [updater = QPointer<Updater>(this),
                            controller = std::weak_ptr<update::UpdaterController>(controller_)]() -> awaitable<void> {
        for (;;) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
            boost::system::error_code interrupted;  // an interrupted sleep counts as done
            co_await timer.async_wait(asio::redirect_error(use_awaitable, interrupted));
            // With its error redirected, the wait returns normally on timeout and on cancellation
            // alike; the cancellation state tells the two apart.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
            if (!updater || controller.expired()) co_return;
            updater->refreshState();
        }
    });
}

void Updater::refreshState() {
    if (!controller_) return;
    setCanCheck(controller_->updater().canCheckForUpdates());
    const bool blocked = installationBlocked_ ? installationBlocked_() : false;
    // The driver hears the answer first, since false makes it resume and forget a held install.
    // The deferred flag is then computed from what is still held: blocked with a held install
    // gives true, and the first unblocked refresh gives false.
    driver_.setInstallationBlocked(blocked);
    setInstallationDeferred(blocked && driver_.hasPostponedInstallation());
}

UpdateLaunchConfirmation Updater::confirmLaunch(const update::AppBundle& bundle) {
    auto confirmation = launchTracker_->confirmLaunch(bundle);
    if (controller_) controller_->launchConfirmed();
    return confirmation;
}

void Updater::checkForUpdates() {
    // Asks the framework directly, because `canCheck_` can be up to a second old.
    if (!controller_ || !controller_->updater().canCheckForUpdates()) return;
    // Set before the call, so that a phase reported by a callback during it is not overwritten
    // with checking.
    setPhase({Phase::Kind::checking, {}});
    controller_->updater().checkForUpdates();
}

void Updater::applyAutomaticChecks(bool enabled) {
    if (controller_) controller_->updater().setAutomaticallyChecksForUpdates(enabled);
}

void Updater::applyAutomaticDownloads(bool enabled) {
    if (controller_) controller_->updater().setAutomaticallyDownloadsUpdates(enabled);
}

QVariant Updater::phaseForQml() const {
    return QVariantMap{{QStringLiteral("kind"), kindName(phase_.kind)},
                       {QStringLiteral("text"), QString::fromStdString(phase_.text)}};
}

}  // namespace korvalinth
