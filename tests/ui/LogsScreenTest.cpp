// The logs screen over the shared log store, driven with real mouse and key
// events; reveal goes to a stand-in file manager on the test's session bus.

#include "core/logging/LogStore.h"
#include "support/RunOnMain.h"
#include "WindowHarness.h"
#include "ui/LogListModel.h"

#include <QAbstractItemModel>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <QtQml/QQmlEngineExtensionPlugin>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Stands at global scope because the macro declares a symbol of the static plugin, and inside the
// namespace that name would no longer match the one to link.
Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth::ui {

// The file manager's reveal method as a desktop offers it, recording its calls.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One element for each call, each holding that call's whole list, so a test can tell one call
    // with two URIs from two calls with one.
    std::vector<QStringList> shown;

public Q_SLOTS:
    // The parameter types are part of the D-Bus signature: a string list and a string must both be
    // here for the call to match, even though the second argument is not used. The interface name
    // comes from the class info above, not from the class name.
    void ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }
};

// Receives what the desktop would open when no file manager answers.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    std::vector<QUrl> urls;

public Q_SLOTS:
    // Looked up by its name at run time, since the URL handler is registered with the string
    // "open"; renaming it or taking it out of the slots would still compile.
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using Level = LogStore::Level;
using Category = AppLogger::Category;

// Each test gets a new environment but the same process-wide store, so the store is emptied on
// both sides of a test and row counts can be given as exact numbers.
class LogsScreenTest : public WindowHarness {
protected:
    void SetUp() override {
        store().clear();
        env_ = createFixtureEnv();
        ASSERT_TRUE(env_);
    }
    void TearDown() override {
        // The window is a member of the base class and would be destroyed after env_. Resetting it
        // here makes sure that it goes before the environment it was shown with.
        window_.reset();
        store().clear();
    }

    static LogStore& store() { return LogStore::shared(); }

    // Returns void because the ASSERT macros need that. A failure in here ends the helper and is
    // recorded, but does not by itself end the test that called it.
    void openLogs() {
        showWindow(env_.get());
        click("sidebarRow_logs");
        ASSERT_TRUE(shown("LogsView"));
    }
    void log(Level level, Category category, const std::string& message) {
        store().append(level, category, message);
    }
    // The lines are numbered from 0 and logged at info, so they pass the screen's initial level.
    // The events are settled once, after the last line, not for each of them.
    void logLines(int count, const char* prefix = "line ") {
        for (int i = 0; i < count; ++i) log(Level::info, Category::general, prefix + std::to_string(i));
        settle();
    }

    // Finds the model by its object name, so the logs screen must be open; listed() uses the
    // result without a check.
    QAbstractItemModel* model() { return qobject_cast<QAbstractItemModel*>(find("logModel")); }
    QQuickItem* list() { return item("logList"); }
    // Reads the filtered model and not the visible rows, so messages scrolled out of view are
    // included, in list order.
    std::vector<std::string> listed() {
        std::vector<std::string> messages;
        QAbstractItemModel* m = model();
        for (int row = 0; row < m->rowCount(); ++row)
            messages.push_back(m->index(row, 0).data(LogListModel::MessageRole).toString().toStdString());
        return messages;
    }
    double contentY() { return list()->property("contentY").toDouble(); }
    bool atEnd() { return list()->property("atYEnd").toBool(); }
    bool atBeginning() { return list()->property("atYBeginning").toBool(); }
    // The message of the row at the top of the visible area.
    QString topRowMessage() {
        // itemAt takes content coordinates, which is why contentY is added: at a scroll position
        // of 0 the probe is at (10, 12), at 500 it is at (10, 512). The 12 pixels put it inside
        // the first visible row and not on its edge. With no row there the placeholder text makes
        // the comparison fail readably.
        QQuickItem* l = list();
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(l, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(qreal, 10.0),
                                  Q_ARG(qreal, contentY() + 12.0));
        return row ? row->property("message").toString() : QStringLiteral("<no row>");
    }
    // The first wait makes sure that there is an item to hit; the second keeps the caller's next
    // click from landing in a menu that is still fading out.
    void choose(const char* menuButton, const char* menuItem) {
        click(menuButton);
        ASSERT_TRUE(pumpUntil([&] { return shown(menuItem); }, 2s)) << menuItem;
        click(menuItem);
        ASSERT_TRUE(pumpUntil([&] { return !shown(menuItem); }, 2s)) << menuItem;  // the menu's exit transition
    }
    // The field is emptied first, or successive searches would add up: "rtc" followed by "SOCKET"
    // would search for "rtcSOCKET". The keys are sent to the window, which passes them to the
    // focused item, so the focus must be set before the first one.
    void typeSearch(const char* text) {
        QObject* field = find("searchField");
        field->setProperty("text", QString());
        QMetaObject::invokeMethod(field, "forceActiveFocus");
        for (const char* c = text; *c != '\0'; ++c) QTest::keyClick(window_.get(), *c);
        settle();
    }

    std::unique_ptr<QObject> env_;
};

// What the list hears of each store change: an append or a drop at the cap is
// one row inserted or removed, never a reset that would re-filter everything.
TEST(LogListModelTest, FollowsTheStoreRowByRow) {
    // A store of its own and not the shared one, so only the appends below can cause signals.
    LogStore store({}, [] { return QDateTime::currentDateTime(); });
    for (std::size_t i = 0; i < LogStore::maxEntries - 1; ++i)
        store.append(i % 2 ? Level::info : Level::debug, Category::general, "line " + std::to_string(i));
    LogListModel model(store, nullptr);
    ASSERT_EQ(model.rowCount(), 999);
    // All three handlers write to one vector, so the order of insert and remove is compared as
    // well, and an unexpected reset shows up as an extra element.
    std::vector<std::string> heard;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { heard.push_back("insert " + std::to_string(first) + "-" + std::to_string(last)); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { heard.push_back("remove " + std::to_string(first) + "-" + std::to_string(last)); });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { heard.push_back("reset"); });

    const struct {
        Level level;
        std::vector<std::string> heard;
        std::string firstListed, lastListed;
    } appends[] = {
        {Level::info, {"insert 999-999"}, "line 1", "appended 0"},                 // the store reaches its cap
        {Level::debug, {}, "line 1", "appended 0"},                                 // drops the hidden "line 0"
        {Level::warning, {"insert 1000-1000", "remove 0-0"}, "line 3", "appended 2"},  // drops "line 1"
        {Level::debug, {}, "line 3", "appended 2"},
        {Level::error, {"insert 1000-1000", "remove 0-0"}, "line 5", "appended 4"},
    };
    int n = 0;
    for (const auto& c : appends) {
        heard.clear();
        // n is raised here, so the failure messages below count the cases from 1 while the logged
        // text counts from 0.
        store.append(c.level, Category::rtc, "appended " + std::to_string(n++));
        EXPECT_EQ(heard, c.heard) << n;
        const QModelIndex first = model.index(0, 0), last = model.index(model.rowCount() - 1, 0);
        EXPECT_EQ(first.data(LogListModel::MessageRole).toString().toStdString(), c.firstListed) << n;
        EXPECT_EQ(last.data(LogListModel::MessageRole).toString().toStdString(), c.lastListed) << n;
        // After a hidden append lastId() must still name the last listed row, not the newest entry
        // of the store.
        EXPECT_EQ(model.lastId(), last.data(LogListModel::IdRole).toString()) << n;
    }
}

TEST_F(LogsScreenTest, LevelCategoryAndSearchNarrowTheList) {
    openLogs();
    EXPECT_EQ(model()->rowCount(), 0);
    EXPECT_TRUE(atBeginning());

    // The texts and categories are crossed on purpose: the rtc entry does not have "rtc" in its
    // message, while a signal entry does. That way the category filter and the search cannot be
    // mistaken for each other.
    log(Level::debug, Category::signal, "socket polling detail");
    log(Level::info, Category::signal, "socket connected sid=Xy12");
    log(Level::info, Category::rtc, "peer offer received");
    log(Level::warning, Category::signal, "retry: rtc path not ready");
    log(Level::error, Category::general, "ICE failed");
    log(Level::info, Category::system, "Update check done");
    settle();

    // The initial state hides debug lines; the level menu's label says "info".
    EXPECT_EQ(listed(), (std::vector<std::string>{"socket connected sid=Xy12", "peer offer received",
                                                  "retry: rtc path not ready", "ICE failed", "Update check done"}));
    EXPECT_EQ(text("levelMenuButton"), "info");
    EXPECT_EQ(text("categoryMenuButton"), "all");
    screenshot("logs-filled");

    // The level is a minimum, so error, the highest one, keeps one of the six entries.
    choose("levelMenuButton", "levelItem_error");
    EXPECT_EQ(listed(), (std::vector<std::string>{"ICE failed"}));
    EXPECT_EQ(text("levelMenuButton"), "error");
    // Opened by hand and not with choose(), because the checkmarks have to be looked at while the
    // menu is open.
    click("levelMenuButton");
    ASSERT_TRUE(pumpUntil([&] { return shown("levelItem_error"); }, 2s));
    for (const char* other : {"levelItem_debug_checkmark", "levelItem_info_checkmark", "levelItem_warning_checkmark"})
        EXPECT_FALSE(shown(other)) << other;
    EXPECT_TRUE(shown("levelItem_error_checkmark"));
    EXPECT_EQ(text("levelItem_warning"), "warn");
    // Debug is the lowest level and lets all six entries through. The searches below depend on it,
    // as "socket polling detail" is a debug line.
    click("levelItem_debug");
    ASSERT_TRUE(pumpUntil([&] { return !shown("levelItem_debug"); }, 2s));
    EXPECT_EQ(listed().size(), 6u);

    choose("categoryMenuButton", "categoryItem_rtc");
    EXPECT_EQ(listed(), (std::vector<std::string>{"peer offer received"}));
    EXPECT_EQ(text("categoryMenuButton"), "rtc");
    // Back to all categories, or the searches would run over the single rtc entry.
    choose("categoryMenuButton", "categoryItem_all");
    EXPECT_EQ(text("categoryMenuButton"), "all");

    const struct {
        const char* search;
        std::vector<std::string> listed;
    } searches[] = {
        // The message only, not the category.
        {"rtc", {"retry: rtc path not ready"}},
        // Case ignored.
        {"SOCKET", {"socket polling detail", "socket connected sid=Xy12"}},
        // Not trimmed: every message with a space.
        {" ", {"socket polling detail", "socket connected sid=Xy12", "peer offer received",
               "retry: rtc path not ready", "ICE failed", "Update check done"}},
        {"nothing like this", {}},
    };
    for (const auto& c : searches) {
        typeSearch(c.search);
        EXPECT_EQ(listed(), c.listed) << "search '" << c.search << "'";
    }
    // The last case leaves the list empty, so a search with results is typed again for the
    // picture.
    typeSearch("SOCKET");
    screenshot("logs-filtered");
}

TEST_F(LogsScreenTest, AutoScrollFollowsTheLastListedLineOnlyWhenItChanges) {
    // Logged before the screen opens, so none of these lines counts as a change it has to follow,
    // and there are enough of them for the top and the end to be different positions.
    logLines(200);
    openLogs();
    // A new screen starts at the top.
    EXPECT_TRUE(atBeginning());

    log(Level::info, Category::general, "a new listed line");
    ASSERT_TRUE(pumpUntil([&] { return atEnd(); }, 2s));

    QMetaObject::invokeMethod(list(), "positionViewAtBeginning");
    settle();
    // The store changes here but the last listed line does not. As nothing is expected to move,
    // there is no condition to wait for, and the events are settled instead.
    log(Level::debug, Category::general, "a hidden line");
    settle();
    EXPECT_TRUE(atBeginning()) << "an entry that is not listed moves nothing";

    click("autoScrollToggle");
    EXPECT_FALSE(find("autoScrollToggle")->property("checked").toBool());
    log(Level::info, Category::general, "listed while auto-scroll is off");
    settle();
    EXPECT_TRUE(atBeginning());
    EXPECT_EQ(listed().back(), "listed while auto-scroll is off");

    // The line logged while the toggle was off has already changed the end of the list; switching
    // on must not catch up with it.
    click("autoScrollToggle");
    settle();
    EXPECT_TRUE(atBeginning()) << "switching auto-scroll on waits for the next change";
    log(Level::warning, Category::general, "the next change");
    ASSERT_TRUE(pumpUntil([&] { return atEnd(); }, 2s));
}

TEST_F(LogsScreenTest, ClearEmptiesTheViewButNotTheDaysFile) {
    openLogs();
    log(Level::info, Category::general, "kept in the file 1");
    log(Level::error, Category::rtc, "kept in the file 2");
    settle();
    ASSERT_EQ(listed().size(), 2u);

    click("clearButton");
    EXPECT_EQ(model()->rowCount(), 0);
    EXPECT_TRUE(store().entries().empty());
    // Appending does not wait for the file, so reading it without this could miss the last lines.
    store().waitForFileWrites();
    QFile file(QString::fromStdString(store().currentLogFileURL().string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray lines = file.readAll();
    // Matched from the level to the line break; whatever precedes the level in the line is left
    // open.
    EXPECT_TRUE(lines.contains("[INFO] [general] kept in the file 1\n"));
    EXPECT_TRUE(lines.contains("[ERROR] [rtc] kept in the file 2\n"));

    log(Level::info, Category::general, "after the clear");
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{"after the clear"}));
}

TEST_F(LogsScreenTest, AStoreAtItsCapDropsTheTopRowAndKeepsAScrolledView) {
    logLines(static_cast<int>(LogStore::maxEntries));
    openLogs();
    // With auto-scroll on, the next append would move the view to the end and the top row could
    // not be checked.
    click("autoScrollToggle");
    ASSERT_EQ(model()->rowCount(), 2000);
    EXPECT_EQ(topRowMessage(), "line 0");

    log(Level::info, Category::general, "past the cap");
    settle();
    EXPECT_EQ(model()->rowCount(), 2000);
    EXPECT_EQ(listed().front(), "line 1");
    EXPECT_EQ(listed().back(), "past the cap");
    EXPECT_EQ(topRowMessage(), "line 1") << "the top row dropped";

    QMetaObject::invokeMethod(list(), "positionViewAtIndex", Q_ARG(int, 999), Q_ARG(int, 0 /* ListView.Beginning */));
    settle();
    ASSERT_EQ(topRowMessage(), "line 1000");
    for (int i = 0; i < 5; ++i) log(Level::info, Category::general, "more past the cap " + std::to_string(i));
    settle();
    EXPECT_EQ(listed().front(), "line 6");
    EXPECT_EQ(topRowMessage(), "line 1000") << "a scrolled view keeps its place";
}

TEST_F(LogsScreenTest, ALongMessageShowsTwoLinesAndCopiesWhole) {
    // Sixty tagged words are far more than two lines hold, and the tags show whether the message
    // is taken as plain text.
    std::string longMessage = "peer error:";
    for (int i = 0; i < 60; ++i) longMessage += " <b>word" + std::to_string(i) + "</b>";
    openLogs();
    log(Level::error, Category::rtc, longMessage);
    settle();

    QQuickItem* message = item("logMessage");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->property("lineCount").toInt(), 2);
    EXPECT_TRUE(message->property("truncated").toBool());
    EXPECT_EQ(message->property("text").toString().toStdString(), longMessage);
    screenshot("logs-long-message");

    // Puts a different text on the clipboard, so a copy that does nothing cannot pass with an old
    // value.
    QGuiApplication::clipboard()->setText("something else");
    // Mouse events take window coordinates, so the centre of the item is mapped to the scene
    // first.
    const QPointF centre = message->mapToScene(QPointF(message->width() / 2, message->height() / 2));
    QTest::mouseClick(window_.get(), Qt::RightButton, {}, centre.toPoint());
    ASSERT_TRUE(pumpUntil([&] { return shown("copyMessageItem"); }, 2s));
    EXPECT_EQ(text("copyMessageItem"), "Copy Message");
    click("copyMessageItem");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), longMessage);
}

TEST_F(LogsScreenTest, RevealAsksTheFileManagerAndFallsBackToTheFolder) {
    const QString expectedUrl = QUrl::fromLocalFile(QString::fromStdString(store().currentLogFileURL().string())).toString();
    ASSERT_TRUE(expectedUrl.startsWith("file:///"));
    ASSERT_TRUE(expectedUrl.endsWith(".log"));
    openLogs();

    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FakeFileManager fileManager;
    // The object is registered before the service name, so a caller that finds the name also finds
    // the object behind it.
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &fileManager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
    OpenedUrls opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");

    click("revealButton");
    // The call comes back to this same process over the bus, so events must be pumped for the fake
    // to receive it.
    ASSERT_TRUE(pumpUntil([&] { return !fileManager.shown.empty(); }, 5s));
    EXPECT_EQ(fileManager.shown, (std::vector<QStringList>{{expectedUrl}}));
    // Gives a wrongly triggered fallback time to arrive before its absence is checked.
    settle();
    EXPECT_TRUE(opened.urls.empty());

    // With the name given up nobody answers the call, and the screen has to open the folder that
    // holds the log file, not the file itself.
    bus.unregisterService("org.freedesktop.FileManager1");
    bus.unregisterObject("/org/freedesktop/FileManager1");
    click("revealButton");
    ASSERT_TRUE(pumpUntil([&] { return !opened.urls.empty(); }, 8s));
    EXPECT_EQ(opened.urls.front(),
              QUrl::fromLocalFile(QString::fromStdString(store().currentLogFileURL().parent_path().string())));
    // The handler points at a local object, so it must be removed before that object goes out of
    // scope.
    QDesktopServices::unsetUrlHandler("file");
}

}  // namespace
}  // namespace korvalinth::ui

#include "LogsScreenTest.moc"
