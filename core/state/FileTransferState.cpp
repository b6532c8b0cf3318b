/*
 * Takes numbered snapshots into the separate properties and derives one activity flag from three
 * of them. Each of the three change signals leads to updateActivity(), so the flag follows a
 * single setter call as well as a snapshot.
 */
#include "core/state/FileTransferState.h"

#include <QVariantMap>

namespace korvalinth {

QVariant FileTransferState::PendingOffer::toQml() const {
    return QVariantMap{
        {QStringLiteral("id"), state::toQml(id)},
        {QStringLiteral("name"), state::toQml(name)},
        {QStringLiteral("size"), state::toQml(size)},
    };
}

QVariant FileTransferState::Progress::toQml() const {
    return QVariantMap{
        {QStringLiteral("transferred"), state::toQml(transferred)},
        {QStringLiteral("total"), state::toQml(total)},
    };
}

FileTransferState::FileTransferState(QObject* parent) : QObject(parent) {
    connect(this, &FileTransferState::pendingOfferChanged, this, &FileTransferState::updateActivity);
    connect(this, &FileTransferState::receiveProgressChanged, this, &FileTransferState::updateActivity);
    connect(this, &FileTransferState::sendProgressChanged, this, &FileTransferState::updateActivity);
}

bool FileTransferState::hasActivity() const noexcept {
    return pendingOffer_.has_value() || receiveProgress_.has_value() || sendProgress_.has_value();
}

bool FileTransferState::apply(const Snapshot& snapshot) {
    // The applied number starts at 0, so the first snapshot must be numbered 1 or higher to be
    // accepted.
    if (snapshot.seq <= appliedSeq_) return false;
    // Holds back the activity signal while the setters run. If an offer ends and a receive starts
    // in one snapshot, the flag would otherwise go false and then true; judged at the end, it has
    // not changed.
    applying_ = true;
    setAppliedSeq(snapshot.seq);
    setPendingOffer(snapshot.pendingOffer);
    setReceiveProgress(snapshot.receiveProgress);
    setSendProgress(snapshot.sendProgress);
    setStatusText(snapshot.statusText);
    // Must be cleared before the call below, which would otherwise return at once and leave the
    // flag out of date.
    applying_ = false;
    updateActivity();
    return true;
}

void FileTransferState::updateActivity() {
    if (applying_) return;  // a snapshot is judged as a whole
    // `activity_` is kept only to detect a change; hasActivity() itself always computes from the
    // current values.
    state::store(activity_, hasActivity(), [this] { Q_EMIT hasActivityChanged(); });
}

}  // namespace korvalinth
