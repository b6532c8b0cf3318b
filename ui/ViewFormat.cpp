/*
 * Formats byte counts, running times, access codes and file names for the screens. The free
 * functions do the formatting on plain C++ types; the ViewFormat methods convert what QML passes,
 * including absent values and doubles, and then call them. Nothing is stored between calls, so a
 * result depends only on the arguments.
 */
#include "ui/ViewFormat.h"

#include <QDateTime>
#include <QTextBoundaryFinder>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace korvalinth::ui {

namespace {

// 1.50 becomes "1.5" and 2.00 becomes "2". With no decimals the trimming must be skipped, or 100
// would shrink to "1".
QString trimmedNumber(double value, int decimals) {
    QString text = QString::number(value, 'f', decimals);
    if (decimals > 0) {
        while (text.endsWith(u'0')) text.chop(1);
        if (text.endsWith(u'.')) text.chop(1);
    }
    return text;
}

// QML's undefined arrives as an invalid variant and its null as a null one; both count as missing.
bool isAbsent(const QVariant& value) { return !value.isValid() || value.isNull(); }

// Doubles from QML carry 64-bit byte counts exactly up to 2^53, beyond any file size.
std::int64_t toBytes(double value) {
    // NaN and infinity become 0. The limits below lie just inside the 64-bit range, since casting
    // a double outside it is undefined behaviour.
    if (!std::isfinite(value)) return 0;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN + 1;
    return static_cast<std::int64_t>(value);
}

// The end offset of every user-perceived character, in order.
std::vector<qsizetype> graphemeEnds(const QString& text) {
    std::vector<qsizetype> ends;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    for (auto at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) ends.push_back(at);
    return ends;
}

}  // namespace

QString formatByteCount(std::int64_t bytes) {
    if (bytes == 0) return QStringLiteral("Zero KB");
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000) {
        const auto whole = static_cast<long long>(magnitude);
        return sign + QString::number(whole) + (whole == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = magnitude / 1000;
    std::size_t unit = 0;
    auto decimalsFor = [](std::size_t u) { return u == 0 ? 0 : (u == 1 ? 1 : 2); };
    // Tests the rounded value, so that "1000 KB" never appears: 999,600 bytes are 999.6 KB, which
    // rounds to 1000, so the loop moves on to 0.9996 MB, shown as "1 MB". 999,400 bytes stay at
    // "999 KB".
    while (unit + 1 < std::size(units)) {
        const double scale = std::pow(10.0, decimalsFor(unit));
        if (std::round(value * scale) / scale < 1000) break;
        value /= 1000;
        ++unit;
    }
    return sign + trimmedNumber(value, decimalsFor(unit)) + u' ' + QLatin1String(units[unit]);
}

QString formatElapsed(std::int64_t elapsedMilliseconds) {
    if (elapsedMilliseconds <= 0) return QStringLiteral("00:00");
    const std::int64_t s = elapsedMilliseconds / 1000;
    // 3,725,000 ms give s = 3725, h = 1, m = 62 - 60 = 2 and r = 5, shown as "01:02:05".
    const std::int64_t h = s / 3600, m = s / 60 - h * 60, r = s % 60;
    auto two = [](std::int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QChar(u'0')); };
    if (s < 3600) return two(m) + u':' + two(r);
    return two(h) + u':' + two(m) + u':' + two(r);
}

QString maskAccessCode(const QString& code, bool present, bool visible) {
    if (!present || code.isEmpty()) return QStringLiteral("------");
    if (visible) return code;
    return QString(static_cast<int>(graphemeEnds(code).size()), QChar(0x2022));
}

QString elideMiddle(const QString& text, int maxCharacters) {
    const auto ends = graphemeEnds(text);
    const auto count = static_cast<int>(ends.size());
    // A limit below 2 returns the text whole, because head would be 0 and its index below would be
    // -1.
    if (count <= maxCharacters || maxCharacters < 2) return text;
    // The ellipsis takes one place and the head gets the odd one. For 100 characters and a limit
    // of 60, tail is 29 and head 30; the tail starts at ends[70], the end of the 71st character,
    // which leaves 29.
    const int tail = (maxCharacters - 1) / 2;
    const int head = maxCharacters - 1 - tail;
    const qsizetype headEnd = ends[static_cast<std::size_t>(head - 1)];
    const qsizetype tailStart = ends[static_cast<std::size_t>(count - tail - 1)];
    return text.left(headEnd) + QChar(0x2026) + text.mid(tailStart);
}

QString ViewFormat::byteCount(double bytes) const { return formatByteCount(toBytes(bytes)); }

QString ViewFormat::transferBytes(double transferred, double total) const {
    return byteCount(transferred) + QStringLiteral(" / ") + byteCount(total);
}

double ViewFormat::progressFraction(double transferred, double total) const {
    // Written as a negation so that a NaN total also gives 0. Below, max(0.0, NaN) yields 0.0 in
    // this argument order.
    if (!(total > 0)) return 0;
    return std::min(1.0, std::max(0.0, transferred / total));
}

// An invalid `now` also reads "00:00", because msecsTo then returns 0.
QString ViewFormat::elapsed(const QVariant& start, const QDateTime& now) const {
    if (isAbsent(start)) return QStringLiteral("00:00");
    const QDateTime begin = start.toDateTime();
    if (!begin.isValid()) return QStringLiteral("00:00");
    return formatElapsed(begin.msecsTo(now));
}

QString ViewFormat::maskedAccessCode(const QVariant& code, bool visible) const {
    return maskAccessCode(code.toString(), !isAbsent(code), visible);
}

QString ViewFormat::serverLabel(const QVariant& url) const {
    if (isAbsent(url)) return {};
    const QUrl parsed = url.toUrl();
    const QString host = parsed.host();
    return host.isEmpty() ? parsed.toString() : host;
}

QString ViewFormat::incomingFileMessage(const QString& name, double size) const {
    // The two-argument arg() replaces both markers in one pass, so a file name that contains "%2"
    // is shown as it is.
    return QStringLiteral("%1 (%2)\n\nSave to your Downloads/Korvalinth Incoming folder?")
        .arg(elideMiddle(name, maxShownNameCharacters), byteCount(size));
}

}  // namespace korvalinth::ui
