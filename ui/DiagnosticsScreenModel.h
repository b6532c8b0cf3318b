#pragma once

#include "diagnostics/DiagnosticReport.h"

#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace korvalinth::diagnostics {
class DiagnosticsLauncher;
}

namespace korvalinth::ui {

// The view state of one opening of the diagnostics screen: the shown report,
// whether a run is under way, the last failed save. A run started here that
// ends after the screen is gone is dropped.
class DiagnosticsScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* launcher READ launcher WRITE setLauncher NOTIFY launcherChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(bool hasReport READ hasReport NOTIFY reportChanged)
    Q_PROPERTY(QVariantMap report READ report NOTIFY reportChanged)
    Q_PROPERTY(QString exportError READ exportError NOTIFY exportErrorChanged)

public:
    explicit DiagnosticsScreenModel(QObject* parent = nullptr) : QObject(parent) {}

    QObject* launcher() const;
    void setLauncher(QObject* launcher);
    bool running() const noexcept { return running_; }
    bool hasReport() const noexcept { return report_.has_value(); }
    QVariantMap report() const;
    QString exportError() const { return exportError_; }

    Q_INVOKABLE void runDiagnostics();
    // The report's JSON, "{}" when it cannot be encoded; empty without a report.
    Q_INVOKABLE QString reportJson() const;
    Q_INVOKABLE void saveReport(const QUrl& file);
    Q_INVOKABLE void dismissExportError();
    // The Current card's facts: the app-proxy status, and a server URL's host ("unknown" without one).
    Q_INVOKABLE QString appProxyStatus(bool proxyEnabled, const QString& proxyServer) const;
    Q_INVOKABLE QString hostOf(const QVariant& url) const;
    // Where the save dialog proposes to write the report, and a file's folder.
    Q_INVOKABLE QUrl proposedReportFile() const;
    Q_INVOKABLE QUrl folderOf(const QUrl& file) const;
    static constexpr const char* reportFileName = "korvalinth-network-diagnostics.json";

    // Ends the run under way with `report`, or with the earlier report kept
    // when the run made none.
    void showReport(std::optional<diagnostics::NetworkDiagnosticReport> report);

Q_SIGNALS:
    void launcherChanged();
    void runningChanged();
    void reportChanged();
    void exportErrorChanged();

private:
    diagnostics::DiagnosticsLauncher* launcher_ = nullptr;
    std::optional<diagnostics::NetworkDiagnosticReport> report_;
    bool running_ = false;
    QString exportError_;
};

}  // namespace korvalinth::ui
