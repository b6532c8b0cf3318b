#pragma once

#include "core/state/StateProperty.h"

#include <QObject>

namespace korvalinth {

// The file-transfer state shown by the screens; written only by the file
// transfer coordinator, through snapshots. Main thread.
class FileTransferState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant pendingOffer READ pendingOfferForQml NOTIFY pendingOfferChanged)
    Q_PROPERTY(QVariant receiveProgress READ receiveProgressForQml NOTIFY receiveProgressChanged)
    Q_PROPERTY(QVariant sendProgress READ sendProgressForQml NOTIFY sendProgressChanged)
    Q_PROPERTY(QVariant statusText READ statusTextForQml NOTIFY statusTextChanged)
    Q_PROPERTY(QVariant appliedSeq READ appliedSeqForQml NOTIFY appliedSeqChanged)
    Q_PROPERTY(bool hasActivity READ hasActivity NOTIFY hasActivityChanged)

public:
    // An incoming offer waiting for the user's decision.
    struct PendingOffer {
        std::string id;
        std::string name;
        std::int64_t size = 0;  // bytes

        bool operator==(const PendingOffer&) const = default;
        QVariant toQml() const;  // {id, name, size}
    };

    struct Progress {
        std::int64_t transferred = 0;  // bytes
        std::int64_t total = 0;        // bytes

        bool operator==(const Progress&) const = default;
        QVariant toQml() const;  // {transferred, total}
    };

    // The screen-visible state as the coordinator published it, numbered in
    // publishing order.
    struct Snapshot {
        std::int64_t seq = 0;
        std::optional<PendingOffer> pendingOffer;
        std::optional<Progress> receiveProgress;
        std::optional<Progress> sendProgress;
        std::optional<std::string> statusText;
    };

    explicit FileTransferState(QObject* parent = nullptr);

    // A pending offer, a receive or a send is present (checked in that order).
    bool hasActivity() const noexcept;

    // Applies `snapshot` when its number is greater than `appliedSeq`; an
    // older or equal one is dropped whole. Returns whether it was applied.
    bool apply(const Snapshot& snapshot);

    KORVALINTH_STATE_PROPERTY(std::optional<PendingOffer>, pendingOffer, PendingOffer);
    KORVALINTH_STATE_PROPERTY(std::optional<Progress>, receiveProgress, ReceiveProgress);
    KORVALINTH_STATE_PROPERTY(std::optional<Progress>, sendProgress, SendProgress);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, statusText, StatusText);
    KORVALINTH_STATE_PROPERTY(std::int64_t, appliedSeq, AppliedSeq, 0);

Q_SIGNALS:
    void pendingOfferChanged();
    void receiveProgressChanged();
    void sendProgressChanged();
    void statusTextChanged();
    void appliedSeqChanged();
    void hasActivityChanged();

private:
    void updateActivity();

    bool activity_ = false;  // hasActivity() as last signalled
    bool applying_ = false;
};

}  // namespace korvalinth
