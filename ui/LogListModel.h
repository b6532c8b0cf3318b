#pragma once

#include "core/logging/LogStore.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <deque>
#include <optional>

namespace korvalinth::ui {

// Which log entries the logs screen lists: a minimum level, at most one
// category, and a text that the message must contain, case ignored. An empty
// search (no characters at all) passes everything; it is never trimmed.
struct LogFilter {
    LogStore::Level minLevel = LogStore::Level::info;
    std::optional<AppLogger::Category> category;
    QString search;

    bool accepts(const LogStore::Entry& entry) const;
};

// The store's entries that pass the filter, oldest first, kept in step with
// the store change by change: an append tests only the new entry and a drop of
// the oldest removes rows only from the top. Only a change of the filter or a
// replacement of the whole store list walks every entry again.
class LogListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // "debug", "info", "warning", "error".
    Q_PROPERTY(QString minLevel READ minLevel WRITE setMinLevel NOTIFY filterChanged)
    // A category's text, or "" for every category.
    Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY filterChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY filterChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // The id of the last listed entry, "" when nothing is listed.
    Q_PROPERTY(QString lastId READ lastId NOTIFY lastIdChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, TimeRole, LevelRole, CategoryRole, MessageRole };

    // Over the shared store.
    explicit LogListModel(QObject* parent = nullptr);
    LogListModel(LogStore& store, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString minLevel() const;
    void setMinLevel(const QString& level);
    QString category() const;
    void setCategory(const QString& category);
    QString search() const { return filter_.search; }
    void setSearch(const QString& search);
    QString lastId() const { return lastId_; }

    // Empties the store's in-memory list; the log files stay as they are.
    Q_INVOKABLE void clearStore();
    // Shows today's log file in the desktop's file manager.
    Q_INVOKABLE void revealLogFile() const;

    // A time of day in the user's locale with hours, minutes and seconds.
    static QString timeText(const QDateTime& timestamp);

Q_SIGNALS:
    void filterChanged();
    void countChanged();
    void lastIdChanged();

private:
    const LogStore::Entry& entryAt(int row) const;
    void onAppended();
    void onOldestDropped(int count);
    void rebuild();
    void setFilter(LogFilter filter);
    void announceChanges(int oldCount);

    QPointer<LogStore> store_;
    LogFilter filter_;
    // Positions of the listed entries since the store's list was last
    // replaced; the store's index of a position is position - dropped_.
    std::deque<std::uint64_t> rows_;
    std::uint64_t dropped_ = 0;
    QString lastId_;
};

}  // namespace korvalinth::ui
