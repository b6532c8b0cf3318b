/*
 * Presents the log store's entries as a list model, filtered by level, category and search text.
 * rows_ holds running numbers instead of entries: they count from the last rebuild, and dropped_,
 * the number of entries the store has discarded since then, turns them into store indexes.
 * Appended and dropped entries become small row changes, whereas a new filter or replaced entries
 * rebuild the list. Once rows have changed, announceChanges() signals what differs.
 */
#include "ui/LogListModel.h"

#include "ui/FileManagerReveal.h"

#include <QLocale>
#include <QRegularExpression>

namespace korvalinth::ui {

namespace {

// A text that matches no category gives nullopt, which setCategory() stores as no category limit.
std::optional<AppLogger::Category> categoryFromText(const QString& text) {
    for (auto category : {AppLogger::Category::general, AppLogger::Category::signal, AppLogger::Category::rtc,
                          AppLogger::Category::system}) {
        if (text == QLatin1String(AppLogger::text(category))) return category;
    }
    return std::nullopt;
}

}  // namespace

// All conditions must hold, and an entry exactly at minLevel passes. The message is converted and
// searched last, after the cheap tests.
bool LogFilter::accepts(const LogStore::Entry& entry) const {
    if (entry.level < minLevel) return false;
    if (category && entry.category != *category) return false;
    return search.isEmpty() || QString::fromStdString(entry.message).contains(search, Qt::CaseInsensitive);
}

LogListModel::LogListModel(QObject* parent) : LogListModel(LogStore::shared(), parent) {}

LogListModel::LogListModel(LogStore& store, QObject* parent) : QAbstractListModel(parent), store_(&store) {
    connect(&store, &LogStore::entryAppended, this, &LogListModel::onAppended);
    connect(&store, &LogStore::oldestDropped, this, &LogListModel::onOldestDropped);
    connect(&store, &LogStore::entriesReplaced, this, &LogListModel::rebuild);
    // Takes in the entries the store already held before the signals were connected.
    rebuild();
}

int LogListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const LogStore::Entry& LogListModel::entryAt(int row) const {
    // With dropped_ at 3, the number 5 is found at index 2. This holds only while numbers below
    // dropped_ are gone from rows_, which onOldestDropped() sees to.
    return store_->entries()[static_cast<std::size_t>(rows_[static_cast<std::size_t>(row)] - dropped_)];
}

QVariant LogListModel::data(const QModelIndex& index, int role) const {
    if (!store_ || !index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const LogStore::Entry& entry = entryAt(index.row());
    switch (role) {
        case IdRole: return entry.id.toString(QUuid::WithoutBraces);
        case TimeRole: return timeText(entry.timestamp);
        case LevelRole: return QString::fromLatin1(LogStore::rawValue(entry.level));
        case CategoryRole: return QString::fromLatin1(AppLogger::text(entry.category));
        case MessageRole: return QString::fromStdString(entry.message);
        default: return {};
    }
}

QHash<int, QByteArray> LogListModel::roleNames() const {
    return {{IdRole, "entryId"}, {TimeRole, "time"}, {LevelRole, "level"}, {CategoryRole, "category"},
            {MessageRole, "message"}};
}

QString LogListModel::minLevel() const { return QString::fromLatin1(LogStore::rawValue(filter_.minLevel)); }

void LogListModel::setMinLevel(const QString& level) {
    auto parsed = LogStore::levelFromRawValue(level.toStdString());
    // An unknown level leaves the filter as it was, unlike an unknown category, which lifts the
    // limit.
    if (!parsed || *parsed == filter_.minLevel) return;
    LogFilter next = filter_;
    next.minLevel = *parsed;
    setFilter(std::move(next));
}

QString LogListModel::category() const {
    return filter_.category ? QString::fromLatin1(AppLogger::text(*filter_.category)) : QString();
}

void LogListModel::setCategory(const QString& category) {
    auto parsed = categoryFromText(category);
    if (parsed == filter_.category) return;
    LogFilter next = filter_;
    next.category = parsed;
    setFilter(std::move(next));
}

void LogListModel::setSearch(const QString& search) {
    if (search == filter_.search) return;
    LogFilter next = filter_;
    next.search = search;
    setFilter(std::move(next));
}


void LogListModel::clearStore() {
    if (store_) store_->clear();
}

void LogListModel::revealLogFile() const {
    if (store_) revealInFileManager(store_->currentLogFileURL());
}

QString LogListModel::timeText(const QDateTime& timestamp) {
    // The locale's long time format without its time-zone name.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b"));
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::LongFormat);
    // For example, "h:mm:ss AP tttt" becomes "h:mm:ss AP". trimmed() below removes the blank that
    // remains when the zone came first.
    format.remove(zone);
    return locale.toString(timestamp.time(), format.trimmed());
}

void LogListModel::onAppended() {
    // Relies on the store adding the entry before it signals, so that back() is the new one.
    const LogStore::Entry& entry = store_->entries().back();
    if (!filter_.accepts(entry)) return;
    const int row = rowCount();
    beginInsertRows({}, row, row);
    // With 3 dropped and 10 entries held, the newest gets number 12, which entryAt() maps back to
    // index 9.
    rows_.push_back(dropped_ + store_->entries().size() - 1);
    endInsertRows();
    announceChanges(row);
}

void LogListModel::onOldestDropped(int count) {
    // rows_ is ascending, so the rows to remove are all at the front. With dropped_ at 3 and a
    // count of 2, firstKept is 5, and of the rows 3, 4 and 7 the first two go.
    const std::uint64_t firstKept = dropped_ + static_cast<std::uint64_t>(count);
    int gone = 0;
    while (gone < rowCount() && rows_[static_cast<std::size_t>(gone)] < firstKept) ++gone;
    if (gone == 0) {
        // No dropped entry was shown, so the rows stay, but the base must still move or entryAt()
        // would read the wrong entries.
        dropped_ = firstKept;
        return;
    }
    const int oldCount = rowCount();
    beginRemoveRows({}, 0, gone - 1);
    rows_.erase(rows_.begin(), rows_.begin() + gone);
    // Moved before endRemoveRows(), because a view may call data() from that signal and needs
    // rows_ and dropped_ to agree.
    dropped_ = firstKept;
    endRemoveRows();
    announceChanges(oldCount);
}

void LogListModel::setFilter(LogFilter filter) {
    filter_ = std::move(filter);
    rebuild();
    // Sent after the rebuild, so a listener finds rows that match the new filter.
    Q_EMIT filterChanged();
}

void LogListModel::rebuild() {
    const int oldCount = rowCount();
    beginResetModel();
    rows_.clear();
    // Numbering starts again here: with the old rows gone, a number equals its store index until
    // the store next drops entries.
    dropped_ = 0;
    if (store_) {
        const auto& entries = store_->entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (filter_.accepts(entries[i])) rows_.push_back(i);
    }
    endResetModel();
    announceChanges(oldCount);
}

void LogListModel::announceChanges(int oldCount) {
    if (rowCount() != oldCount) Q_EMIT countChanged();
    // Compared apart from the count, since a new filter can show as many rows as before but end in
    // another entry. lastId_ is set before the signal, so a listener reads the new value; with no
    // rows it is empty.
    QString last = rows_.empty() ? QString() : entryAt(rowCount() - 1).id.toString(QUuid::WithoutBraces);
    if (last == lastId_) return;
    lastId_ = std::move(last);
    Q_EMIT lastIdChanged();
}

}  // namespace korvalinth::ui
