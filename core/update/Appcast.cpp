/*
 * Turns a feed's XML into update items and puts versions in order. Parsing is one pass over the
 * document: an item's texts gather in a scratch record, and its end tag decides whether it is kept
 * or listed as skipped. A kept item therefore has comparable version numbers, an https address
 * that parses and a positive length, and later steps rely on that. Versions are compared as lists
 * of digit strings, without conversion to integers.
 */
#include "core/update/Appcast.h"

#include <QXmlStreamReader>

#include <boost/url/parse.hpp>

#include <charconv>
#include <stdexcept>

namespace korvalinth::update {

namespace {

// The components of a version; nothing when it is not digits separated by dots.
std::optional<std::vector<std::string_view>> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('.', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part fails as well, so "", "1..2" and "1.2." are not versions.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        // Leading zeros go: "007" becomes "7" and "0" becomes an empty view, the same value
        // compareVersions uses for a missing component. The views point into the caller's text,
        // which must outlive them.
        const auto significant = part.find_first_not_of('0');
        parts.push_back(significant == std::string_view::npos ? std::string_view() : part.substr(significant));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

int compareNumber(std::string_view a, std::string_view b) {  // without leading zeros
    // Without leading zeros the longer number is the larger, so "10" beats "9" on size alone.
    // Equal sizes compare as text, and a component of any length cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string trimmed(const QString& text) { return text.trimmed().toStdString(); }

// Gathers one item's values, whose elements may come in any order. The length stays text until
// valid() converts it.
struct ItemReading {
    UpdateItem item;
    std::string title;
    bool hasEnclosure = false;
    std::string lengthText;
};

// Also fills in item.length, so it has to run before the item is moved into the result.
bool valid(ItemReading& reading) {
    auto& item = reading.item;
    if (!components(item.version) || !components(item.build)) return false;
    if (item.minimumSystemVersion && !components(*item.minimumSystemVersion)) return false;
    if (!reading.hasEnclosure) return false;
    auto url = boost::urls::parse_absolute_uri(item.url);
    if (!url || url->scheme_id() != boost::urls::scheme::https || url->host().empty()) return false;
    const auto& length = reading.lengthText;
    // Parsing stops at the first character that is not a digit: "12 MB" yields 12 with end short
    // of the text, which the comparison with the text's end rejects.
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), item.length);
    (void)end;
    return error == std::errc() && end == length.data() + length.size() && item.length > 0;
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto left = components(a), right = components(b);
    if (!left || !right) return std::nullopt;
    for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
        const auto x = i < left->size() ? (*left)[i] : std::string_view();
        const auto y = i < right->size() ? (*right)[i] : std::string_view();
        if (const int order = compareNumber(x, y)) return order;
    }
    return 0;
}

bool isNewerThan(const UpdateItem& item, std::string_view version, std::string_view build) {
    const auto byVersion = compareVersions(item.version, version);
    if (!byVersion) return true;  // an installed copy of unknown version takes any valid update
    if (*byVersion != 0) return *byVersion > 0;
    // The build decides between equal versions: 1.4.2 (58) is newer than 1.4.2 (57). An unknown
    // installed build gives way, as an unknown version does.
    const auto byBuild = compareVersions(item.build, build);
    return !byBuild || *byBuild > 0;
}

Appcast parseAppcast(std::string_view xml) {
    Appcast appcast;
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    const QString ours = QString::fromLatin1(appcastNamespace);
    std::optional<ItemReading> reading;
    int itemNumber = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            const bool own = reader.namespaceUri() == ours;
            if (reader.namespaceUri().isEmpty() && name == u"item") {
                reading.emplace();
                ++itemNumber;
            } else if (!reading) {
                // Elements outside an item, such as the channel's own title, are passed over.
                continue;
            } else if (reader.namespaceUri().isEmpty() && name == u"title") {
                // Reading the text moves the reader on to the closing tag. A nested element is a
                // reader error here, which ends the loop and fails the whole feed, not just this
                // item.
                reading->title = trimmed(reader.readElementText());
            } else if (own && name == u"version") {
                reading->item.version = trimmed(reader.readElementText());
            } else if (own && name == u"build") {
                reading->item.build = trimmed(reader.readElementText());
            } else if (own && name == u"displayVersion") {
                reading->item.displayVersion = trimmed(reader.readElementText());
            } else if (own && name == u"minimumSystemVersion") {
                reading->item.minimumSystemVersion = trimmed(reader.readElementText());
            } else if (reader.namespaceUri().isEmpty() && name == u"enclosure") {
                const auto attributes = reader.attributes();
                reading->hasEnclosure = true;
                reading->item.url = trimmed(attributes.value(QStringLiteral("url")).toString());
                reading->lengthText = trimmed(attributes.value(QStringLiteral("length")).toString());
                reading->item.signature = trimmed(attributes.value(ours, QStringLiteral("edSignature")).toString());
            }
        } else if (reader.isEndElement() && reading && reader.namespaceUri().isEmpty() && reader.name() == u"item") {
            if (reading->item.displayVersion.empty()) reading->item.displayVersion = reading->item.version;
            if (valid(*reading)) {
                appcast.items.push_back(std::move(reading->item));
            } else {
                // Items count from 1, kept ones included, so an untitled third item is reported as
                // "item 3".
                appcast.skipped.push_back(reading->title.empty() ? "item " + std::to_string(itemNumber)
                                                                 : reading->title);
            }
            reading.reset();
        }
    }
    // An error also ends the loop, so it is checked afterwards; the items read before it are
    // dropped with the exception.
    if (reader.hasError()) throw std::runtime_error("the feed is not valid XML: " + reader.errorString().toStdString());
    return appcast;
}

}  // namespace korvalinth::update
