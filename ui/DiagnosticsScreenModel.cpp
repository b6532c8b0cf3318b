#include "ui/DiagnosticsScreenModel.h"

#include "diagnostics/DiagnosticsLauncher.h"
#include "diagnostics/SystemProxy.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QVariantList>

namespace korvalinth::ui {
namespace {

using diagnostics::rawValue;

// The test is on the joined text, so a list holding one empty string also gives "none".
QString joinedOrNone(const std::vector<std::string>& items) {
    QStringList texts;
    for (const auto& item : items) texts << QString::fromStdString(item);
    const auto joined = texts.join(", ");
    return joined.isEmpty() ? QStringLiteral("none") : joined;
}

// As text the number keeps all its digits, which a JavaScript number does not beyond 2^53. An
// absent value becomes an invalid QVariant, which QML sees as undefined.
QVariant optionalNumber(const std::optional<std::int64_t>& value) {
    return value ? QVariant(QString::number(*value)) : QVariant();
}

// The date in the locale's short style, the time in its standard style with
// seconds: its long time form without the zone.
QString generatedText(const QDateTime& generated, const QLocale& locale) {
    auto timeFormat = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?t+\\)?"));
    timeFormat.remove(zone);
    return locale.toString(generated.date(), QLocale::ShortFormat) + " " +
           locale.toString(generated.time(), timeFormat.trimmed());
}

QVariant optionalText(const std::optional<std::string>& value) {
    return value ? QVariant(QString::fromStdString(*value)) : QVariant();
}

}  // namespace

QObject* DiagnosticsScreenModel::launcher() const { return launcher_; }

void DiagnosticsScreenModel::setLauncher(QObject* launcher) {
    // An object of another type casts to null and so counts as no launcher. The pointer is kept
    // without ownership.
    auto* typed = qobject_cast<diagnostics::DiagnosticsLauncher*>(launcher);
    if (typed == launcher_) return;
    launcher_ = typed;
    Q_EMIT launcherChanged();
}

void DiagnosticsScreenModel::runDiagnostics() {
    if (running_ || !launcher_) return;
    running_ = true;
    Q_EMIT runningChanged();
    QPointer<DiagnosticsScreenModel> self(this);
    launcher_->start([self](std::optional<diagnostics::NetworkDiagnosticReport> report) {
        if (!self) return;  // the screen was left meanwhile
        self->showReport(std::move(report));
    });
}

void DiagnosticsScreenModel::showReport(std::optional<diagnostics::NetworkDiagnosticReport> report) {
    if (report) {
        report_ = std::move(report);
        Q_EMIT reportChanged();
    }
    if (running_) {
        running_ = false;
        Q_EMIT runningChanged();
    }
}

QVariantMap DiagnosticsScreenModel::report() const {
    if (!report_) return {};
    const auto& r = *report_;
    QVariantList results;
    for (const auto& result : r.results) {
        results.append(QVariantMap{{"id", QString::fromStdString(result.id)},
                                   {"status", QString::fromLatin1(rawValue(result.status))},
                                   {"message", optionalText(result.message)},
                                   {"code", optionalText(result.code)},
                                   {"durationMs", optionalNumber(result.durationMs)}});
    }
    const auto generated = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(r.generatedAt.time_since_epoch()).count());
    const QLocale locale;
    return {{"transport", QString::fromLatin1(rawValue(r.signal.transport))},
            {"auth", QString::fromLatin1(rawValue(r.signal.auth))},
            {"gathering", QString::fromLatin1(rawValue(r.ice.gathering))},
            {"rttMs", optionalNumber(r.signal.rttMs)},
            {"candidateTypes", joinedOrNone(r.ice.candidateTypes)},
            {"relayProtocols", joinedOrNone(r.ice.relayProtocols)},
            {"configSource", r.ice.configSource ? QString::fromStdString(*r.ice.configSource) : QStringLiteral("none")},
            {"generated", generatedText(generated, locale)},
            {"results", results}};
}

QString DiagnosticsScreenModel::reportJson() const {
    if (!report_) return {};
    try {
        return QString::fromStdString(report_->jsonData());
    } catch (const std::exception&) {
        return QStringLiteral("{}");
    }
}

void DiagnosticsScreenModel::saveReport(const QUrl& file) {
    if (!report_) return;
    // The error stays until dismissExportError() or a later failure replaces it; a successful save
    // does not clear it.
    auto fail = [this](const QString& description) {
        exportError_ = description;
        Q_EMIT exportErrorChanged();
    };
    // Encoded before the file is opened, so a failure here leaves the target untouched.
    std::string json;
    try {
        json = report_->jsonData();
    } catch (const std::exception& error) {
        return fail(QString::fromStdString(error.what()));
    }
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // save keeps the earlier file. It remembers a failed write() and then fails the commit, which
    // is why only commit() is tested.
    QSaveFile out(file.toLocalFile());
    if (!out.open(QIODevice::WriteOnly)) return fail(out.errorString());
    out.write(json.data(), qint64(json.size()));
    if (!out.commit()) fail(out.errorString());
}

void DiagnosticsScreenModel::dismissExportError() {
    if (exportError_.isEmpty()) return;
    exportError_.clear();
    Q_EMIT exportErrorChanged();
}

QString DiagnosticsScreenModel::appProxyStatus(bool proxyEnabled, const QString& proxyServer) const {
    return QString::fromStdString(diagnostics::appProxyStatus(proxyEnabled, proxyServer));
}

QUrl DiagnosticsScreenModel::proposedReportFile() const {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    return QUrl::fromLocalFile(QDir(folder).filePath(QString::fromLatin1(reportFileName)));
}

QUrl DiagnosticsScreenModel::folderOf(const QUrl& file) const {
    return QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath());
}

QString DiagnosticsScreenModel::hostOf(const QVariant& url) const {
    // Going through text accepts a QUrl as well as a string. A scheme is needed: "example.test"
    // alone parses as a path, has no host and gives "unknown".
    const auto host = url.isValid() ? QUrl(url.toString()).host() : QString();
    return host.isEmpty() ? QStringLiteral("unknown") : host;
}

}  // namespace korvalinth::ui
