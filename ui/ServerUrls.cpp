#include "ui/ServerUrls.h"

#include "core/http/Cleartext.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace korvalinth::ui {

namespace {

bool isHorizontalSpace(QChar c) {
    return c == u'\t' || (c.category() == QChar::Separator_Space);
}

}  // namespace

QString trimHorizontalSpace(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin])) ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

ServerUrlVerdict checkSignalServerUrl(const QString& text) {
    static const QString refused = QStringLiteral("Enter an absolute http, https, ws or wss URL with a host");
    const std::string utf8 = text.toStdString();
    const auto parsed = boost::urls::parse_absolute_uri(utf8);
    if (!parsed) return {false, refused, {}};
    std::string scheme(parsed->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::array<std::string, 4> schemes{"http", "https", "ws", "wss"};
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return {false, refused, {}};
    const std::string host(parsed->encoded_host());
    if (!parsed->has_authority() || host.empty()) return {false, refused, {}};
    ServerUrlVerdict verdict{true, {}, {}};
    if (http::travelsInTheClear(*parsed))
        verdict.warning = QStringLiteral("Not encrypted: the host token will travel in the clear to this host");
    return verdict;
}

QString consoleUrlWarning(const QString& text) {
    const std::string utf8 = text.toStdString();
    const auto parsed = boost::urls::parse_absolute_uri(utf8);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->encoded_host().empty() ||
        !http::travelsInTheClear(*parsed))
        return {};
    return QStringLiteral("Not encrypted: the sign-in will travel in the clear to this host");
}

QVariantMap ServerUrls::check(const QString& text) const {
    const ServerUrlVerdict verdict = checkSignalServerUrl(text);
    return {{QStringLiteral("accepted"), verdict.accepted},
            {QStringLiteral("error"), verdict.error},
            {QStringLiteral("warning"), verdict.warning}};
}

}  // namespace korvalinth::ui
