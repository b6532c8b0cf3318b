#include "core/update/Updater.h"

#include "core/state/StateProperty.h"

#include <QVariantMap>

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

Updater::Updater(QObject* parent) : QObject(parent) {}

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

void Updater::checkForUpdates() {
    if (!controller_ || !controller_->updater().canCheckForUpdates()) return;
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
