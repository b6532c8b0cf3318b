// The host's status-bar item, as a desktop's status-notifier host sees it: the
// real korvalinth process on a bus of the test's own, where the test is the
// StatusNotifierWatcher. The menu's actions are clicked over D-Bus, as a panel
// clicks them.

#include "support/PrivateSystemBus.h"
#include "support/RunOnMain.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// Owning this name on the bus is what makes the test count as a panel. becomePanel takes it, and
// the last test gives it up and takes it again to make the panel leave and return.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// The part of a desktop panel that status-notifier items register with.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // The bus name and object path of each registered item.
    struct Item {
        QString service;
        QString path;
    };
    // Grows by one entry with each registration, and nothing removes entries. After a panel has
    // returned, back() is therefore the newest item and a size of 2 shows that the host registered
    // again.
    std::vector<Item> registered;

    // By the protocol, true tells items that something is there to draw them.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const {
        QStringList names;
        for (const auto& item : registered) names << item.service + item.path;
        return names;
    }

public Q_SLOTS:
    // An item names its bus name, or only its object path on the caller's name.
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        // Both forms end up as a complete address. "/Some/Item" sent from ":1.7" is stored as
        // {":1.7", "/Some/Item"}, while a bus name is stored with the protocol's default object
        // path. Qt fills in `message` itself, so callers on the bus pass one string.
        if (serviceOrPath.startsWith(QLatin1Char('/')))
            registered.push_back({message.service(), serviceOrPath});
        else
            registered.push_back({serviceOrPath, QStringLiteral("/StatusNotifierItem")});
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

// One dbusmenu entry with its children.
struct MenuEntry {
    // Sent back to the host in an Event call to say which entry was clicked. The root of a menu
    // has id 0.
    int id = 0;
    QVariantMap properties;
    std::vector<MenuEntry> children;

    // A property that the host did not send reads as an empty text, so a missing label needs no
    // check of its own.
    QString label() const { return properties.value(QStringLiteral("label")).toString(); }
    bool separator() const { return properties.value(QStringLiteral("type")).toString() == QLatin1String("separator"); }
};

// Reads one (id, properties, children) structure and calls itself for each child, so an entry with
// an empty child array ends the recursion. The argument is a read cursor: the reads must follow
// the order on the wire, and each begin needs its matching end.
MenuEntry parseLayout(const QDBusArgument& argument) {
    MenuEntry entry;
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        // Children travel as variants, because a D-Bus signature cannot describe a structure that
        // contains itself. Each is unwrapped first, and the structure inside is then still an
        // unread QDBusArgument.
        QDBusVariant child;
        argument >> child;
        entry.children.push_back(parseLayout(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return entry;
}

// The dbusmenu shortcut property: a list of key combinations, each a list of texts.
QStringList shortcutOf(const MenuEntry& entry) {
    QStringList keys;
    const QVariant value = entry.properties.value(QStringLiteral("shortcut"));
    // Without the property the variant is invalid and cannot be converted, so an entry with no
    // shortcut gives an empty list.
    if (!value.canConvert<QDBusArgument>()) return keys;
    const auto argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QStringList combination;
        argument >> combination;
        // One combination becomes one string: [["Control", "Q"]] turns into the single element
        // "Control+Q".
        keys << combination.join(QLatin1Char('+'));
    }
    argument.endArray();
    return keys;
}

// The host's top-level windows on the X display, found as the window manager lists them.
class X11Windows {
public:
    // Opens the display named by DISPLAY, which the host inherits from the test as well. The
    // pointer is null if that fails, and apart from connected() the methods use it unchecked, so
    // SetUp asserts connected() first.
    X11Windows() : display_(XOpenDisplay(nullptr)) {}
    ~X11Windows() {
        if (display_) XCloseDisplay(display_);
    }

    bool connected() const { return display_ != nullptr; }

    // The managed window titled `title` of process `pid`, or 0.
    Window find(qint64 pid, const char* title) {
        // Needs a window manager that keeps this root property. A window that it no longer manages
        // is missing from the list, so a hidden window can give 0 here.
        for (Window window : listProperty(DefaultRootWindow(display_), "_NET_CLIENT_LIST")) {
            const auto pids = listProperty(window, "_NET_WM_PID");
            // A window that does not state its process id is skipped, since it cannot be matched
            // to the host.
            if (pids.empty() || qint64(pids.front()) != pid) continue;
            char* name = nullptr;
            // The name is allocated by Xlib and has to be freed whether or not it matches, so the
            // result is kept in `titled` and the return comes after XFree.
            const bool titled = XFetchName(display_, window, &name) && name && QByteArray(name) == title;
            if (name) XFree(name);
            if (titled) return window;
        }
        return 0;
    }

    bool viewable(Window window) {
        XWindowAttributes attributes{};
        // IsViewable also requires all ancestors to be mapped, so a window inside an unmapped
        // window manager frame counts as not visible.
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

    // Asks the window manager to close `window`, as its close button does.
    void close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;  // a pager's request
        // The event goes to the root window with the substructure masks, which is how it reaches
        // the window manager. The window to close is named only in the event's own field.
        XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(display_);
    }

    void pressCtrlQ() {
        // The key codes are looked up in the current keyboard mapping. The server delivers these
        // keys to whichever window has the focus, so focus() has to come first; Control stays down
        // around Q so that Q arrives with the modifier set.
        const KeyCode control = XKeysymToKeycode(display_, XK_Control_L), q = XKeysymToKeycode(display_, XK_q);
        XTestFakeKeyEvent(display_, control, True, CurrentTime);
        XTestFakeKeyEvent(display_, q, True, CurrentTime);
        XTestFakeKeyEvent(display_, q, False, CurrentTime);
        XTestFakeKeyEvent(display_, control, False, CurrentTime);
        // Xlib buffers requests. A caller that afterwards only watches the host process would make
        // no further X call to push the keys out.
        XFlush(display_);
    }

    // A left click at (`x`, `y`) of `window`, through the X server as a mouse makes it.
    void click(Window window, int x, int y) {
        int rootX = 0, rootY = 0;
        Window child = 0;
        // The pointer is moved in root coordinates, so the position inside the window is
        // translated first.
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XFlush(display_);
    }

    void focus(Window window) {
        // X refuses the focus to a window that is not viewable, so call this only once the window
        // is shown.
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XRaiseWindow(display_, window);
        XFlush(display_);
    }

    QImage grab(Window window) {
        XWindowAttributes attributes{};
        // A failure here or in XGetImage gives a null image of height 0, which fileMenuShown takes
        // as "not yet drawn".
        if (!XGetWindowAttributes(display_, window, &attributes)) return {};
        XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) return {};
        QImage copy(attributes.width, attributes.height, QImage::Format_RGB32);
        // XGetPixel hides the byte order and row padding of the server's image. The value is used
        // directly as a QRgb, which expects the display to lay its pixels out as 0xRRGGBB.
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) copy.setPixel(x, y, QRgb(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return copy;
    }

private:
    // Returns an empty list for a missing property or one that is not in 32-bit format. The length
    // 1024 counts 32-bit units, so at most 1024 values are read.
    std::vector<unsigned long> listProperty(Window window, const char* name) {
        std::vector<unsigned long> values;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, AnyPropertyType,
                               &type, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands 32-bit items over as C longs, even where a long has 64 bits. Reading them
            // as 32-bit integers would give wrong values there.
            auto* longs = reinterpret_cast<unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data) XFree(data);
        return values;
    }

    Display* display_;
};

// Each test gets a fresh bus, home folder and host process. What sets the tests apart is whether
// becomePanel runs before startHost: with it the host finds a panel at its start, without it there
// is none.
class TrayMenuTest : public ::testing::Test {
protected:
    // Pictures are left here for a person to look at; no check reads them back.
    static QString artifactDir() { return QStringLiteral(KORVALINTH_BINARY_DIR "/test-artifacts/ui"); }

    void SetUp() override {
        ASSERT_TRUE(windows_.connected());
        QDir().mkpath(artifactDir());
        auto environment = QProcessEnvironment::systemEnvironment();
        // The private bus stands in for the host's session bus, so the host meets the test's
        // watcher and not the panel of the desktop the test runs on.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
        // A host of its own: its own settings, logs and one-host socket.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
            const QString path = home_.filePath(QString::fromLatin1(name));
            QDir().mkpath(path);
            // The XDG rules require the runtime folder to be accessible to its owner alone; the
            // other folders simply get the same mode.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment.insert(QString::fromLatin1(name), path);
        }
        host_.setProcessEnvironment(environment);
        host_.setProcessChannelMode(QProcess::ForwardedChannels);
    }

    void TearDown() override {
        // The host is still running here when a test stopped early, and also after the last test,
        // which never quits it. Waiting after the kill lets the process be gone before its
        // QProcess is destroyed.
        if (host_.state() != QProcess::NotRunning) {
            host_.kill();
            host_.waitForFinished(5000);
        }
    }

    void startHost() {
        host_.start(QStringLiteral(KORVALINTH_BINARY_DIR "/app/korvalinth"), {});
        ASSERT_TRUE(host_.waitForStarted(10000));
        ASSERT_TRUE(pumpUntil([&] { return mainWindowShown(); }, 30s))
            << "the main window never appeared";
    }

    Window mainWindow() { return windows_.find(host_.processId(), "Korvalinth"); }
    bool mainWindowShown() {
        const Window window = mainWindow();
        // The test for 0 comes first because asking X for the attributes of window 0 is an error.
        // A window that left the list and one that is listed but unmapped both count as not shown.
        return window != 0 && windows_.viewable(window);
    }

    // Whether the window's menu bar shows "File" at its top-left corner, where
    // the sidebar otherwise has only light colours; nothing while the window
    // is not yet drawn (its sidebar's foot is not light).
    std::optional<bool> fileMenuShown() {
        const QImage window = windows_.grab(mainWindow());
        // The height check also catches the null image of a failed grab, and keeps the sampled row
        // inside the picture.
        if (window.height() < 100 || qGray(window.pixel(90, window.height() - 80)) < 200) return std::nullopt;
        int dark = 0;
        for (int y = 3; y < 20; ++y)
            for (int x = 3; x < 28; ++x) dark += qGray(window.pixel(x, y)) < 80;
        // The area is 25 by 17 pixels, 425 in all, and each one darker than grey 80 adds one. With
        // 14 dark pixels the answer is false, with 15 it is true.
        return dark >= 15;
    }
    bool fileMenuBecomes(bool shown) {
        // An empty optional equals neither true nor false, so a window that is not yet drawn keeps
        // the wait going, whichever state is awaited.
        return pumpUntil([&] { return fileMenuShown() == shown; }, 10s);
    }

    // The test takes the panel's place on the bus.
    void becomePanel(StatusNotifierWatcher& watcher) {
        QDBusConnection bus = bus_.bus();
        // The object is exported before the name is taken, because the host may call as soon as
        // the name appears. It stays exported when the name is released, so registering the name
        // again is enough to bring the panel back.
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(bus.registerService(kWatcher));
    }

    // A plain click on the status-notifier item, as a panel sends it.
    void activate(const StatusNotifierWatcher::Item& item) {
        QDBusMessage call = QDBusMessage::createMethodCall(item.service, item.path,
                                                           QStringLiteral("org.kde.StatusNotifierItem"),
                                                           QStringLiteral("Activate"));
        // The two numbers are the screen position of the click.
        call << 0 << 0;
        // BlockWithGui keeps this process's event loop running during the wait, so the watcher can
        // still answer if the host calls it before replying.
        const QDBusMessage reply = bus_.bus().call(call, QDBus::BlockWithGui, 5000);
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

    // Whether the host's log file of today holds `line`.
    bool hostLogged(const char* line) {
        const QDir logs(home_.filePath(QStringLiteral("XDG_STATE_HOME/korvalinthNative")));
        // A folder that does not exist yet lists no files and gives false, so this can be polled
        // from the moment the host starts. The home folder is new for each test, so no earlier run
        // can supply the line.
        for (const QString& name : logs.entryList({QStringLiteral("app-*.log")}, QDir::Files)) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(line)) return true;
        }
        return false;
    }

    bool hostEnds(int& exitCode) {
        if (!pumpUntil([&] { return host_.state() == QProcess::NotRunning; }, 20s)) return false;
        // A crash is reported as -1, so it cannot pass for the expected exit code 0. On a timeout
        // exitCode is left untouched.
        exitCode = host_.exitStatus() == QProcess::NormalExit ? host_.exitCode() : -1;
        return true;
    }

    // Declared before host_, so the bus is destroyed after the process that uses it.
    testing::PrivateSystemBus bus_{false};
    QTemporaryDir home_;
    QProcess host_;
    X11Windows windows_;
};

// The menu as a panel would draw it, under the item's icon on a light and a dark panel.
void saveMenuPicture(const MenuEntry& root, const QString& path) {
    // Built anew from what came over D-Bus, so the picture shows what a panel receives.
    QMenu menu;
    for (const auto& entry : root.children) {
        if (entry.separator()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(entry.label());
        const QStringList keys = shortcutOf(entry);
        // Qt's key names say "Ctrl" where dbusmenu says "Control": "Control+Q" becomes "Ctrl+Q".
        // Only the first combination is drawn.
        if (!keys.isEmpty()) action->setShortcut(QKeySequence(QString(keys.front()).replace("Control", "Ctrl")));
        action->setShortcutVisibleInContextMenu(true);
    }
    // The menu is never shown, so its style and size have to be settled by hand before it is
    // grabbed.
    menu.ensurePolished();
    menu.adjustSize();
    const QPixmap menuPicture = menu.grab();
    const int panel = 28;
    // At least 168 pixels wide, so that both panel halves have room for their icon. With a
    // 120-pixel menu each half is 84 wide, and the icons start at 8 and 92.
    QImage picture(std::max(menuPicture.width(), 2 * panel * 3), panel + menuPicture.height(), QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    const QIcon icon(QStringLiteral(":/korvalinth/shell/TrayIcon.svg"));
    const QColor panels[] = {QColor("#f0f0f0"), QColor("#2d2d2d")};
    for (int i = 0; i < 2; ++i) {
        painter.fillRect(i * picture.width() / 2, 0, picture.width() / 2, panel, panels[i]);
        icon.paint(&painter, QRect(i * picture.width() / 2 + 8, 3, 22, 22));
    }
    painter.drawPixmap(0, panel, menuPicture);
    painter.end();
    picture.save(path);
}

TEST_F(TrayMenuTest, PanelMenuShowsTheWindowAndQuitsTheHost) {
    StatusNotifierWatcher watcher;
    QDBusConnection bus = bus_.bus();
    ASSERT_NO_FATAL_FAILURE(becomePanel(watcher));

    startHost();
    ASSERT_TRUE(pumpUntil([&] { return !watcher.registered.empty(); }, 20s)) << "no status-notifier item registered";
    ASSERT_EQ(watcher.registered.size(), 1u);
    // A copy, since another registration could move the vector's elements.
    const auto item = watcher.registered.front();

    // Reads one property of the item. An error is recorded without ending the test and gives an
    // invalid variant, which is why the menu path is checked for being empty afterwards.
    auto property = [&](const char* name) {
        QDBusMessage get = QDBusMessage::createMethodCall(item.service, item.path,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        const QDBusMessage reply = bus.call(get, QDBus::BlockWithGui, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << name << " of " << item.service.toStdString() << item.path.toStdString() << ": "
            << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    };
    const QString menuPath = property("Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    {
        // The structure holds the icon name, the icon pictures, the title and a text. The pictures
        // are of no interest, but they have to be read through to reach the title behind them.
        const auto argument = property("ToolTip").value<QDBusArgument>();
        QString iconName, title;
        argument.beginStructure();
        argument >> iconName;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray data;
            argument.beginStructure();
            argument >> width >> height >> data;
            argument.endStructure();
        }
        argument.endArray();
        argument >> title;
        argument.endStructure();
        EXPECT_EQ(title, "korvalinth");
    }

    QDBusMessage layoutCall = QDBusMessage::createMethodCall(item.service, menuPath,
                                                             QStringLiteral("com.canonical.dbusmenu"),
                                                             QStringLiteral("GetLayout"));
    // Asks for everything below the root entry 0: depth -1 means all levels, and an empty list of
    // names means all properties.
    layoutCall << 0 << -1 << QStringList();
    const QDBusMessage layout = bus.call(layoutCall, QDBus::BlockWithGui, 5000);
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    // The reply is a revision number followed by the layout, hence index 1 below.
    ASSERT_EQ(layout.arguments().size(), 2);
    const MenuEntry root = parseLayout(layout.arguments()[1].value<QDBusArgument>());
    ASSERT_EQ(root.children.size(), 3u);
    const MenuEntry &show = root.children[0], &quit = root.children[2];
    EXPECT_EQ(show.label(), "Show korvalinth");
    EXPECT_TRUE(shortcutOf(show).isEmpty());
    EXPECT_TRUE(root.children[1].separator());
    EXPECT_EQ(quit.label(), "Quit");
    EXPECT_EQ(shortcutOf(quit), QStringList{"Control+Q"});
    saveMenuPicture(root, artifactDir() + QStringLiteral("/tray-menu.png"));

    auto click = [&](const MenuEntry& entry) {
        QDBusMessage event = QDBusMessage::createMethodCall(item.service, menuPath,
                                                            QStringLiteral("com.canonical.dbusmenu"),
                                                            QStringLiteral("Event"));
        // The data has to be wrapped in a QDBusVariant to travel as a variant instead of a plain
        // string, and the timestamp has to be unsigned to fit the method's signature.
        event << entry.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString()))
              << 0u;
        const QDBusMessage reply = bus.call(event, QDBus::BlockWithGui, 5000);
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    };

    // Closing the window only hides it; "Show korvalinth" brings it back.
    windows_.close(mainWindow());
    // The window must be seen to disappear first; otherwise the check after the click could pass
    // on a window that had not closed yet.
    ASSERT_TRUE(pumpUntil([&] { return !mainWindowShown(); }, 10s));
    click(show);
    EXPECT_TRUE(pumpUntil([&] { return mainWindowShown(); }, 10s));

    click(quit);
    int exitCode = -1;
    ASSERT_TRUE(hostEnds(exitCode)) << "the host did not end";
    EXPECT_EQ(exitCode, 0);
    // Nothing of it is left on the bus or the display.
    EXPECT_FALSE(bus.interface()->isServiceRegistered(item.service).value());
    EXPECT_EQ(mainWindow(), 0u);
}

TEST_F(TrayMenuTest, WithoutStatusBarTheWindowOffersQuit) {
    startHost();
    // The menu bar appears once the environment has started.
    ASSERT_TRUE(pumpUntil([&] { return hostLogged("AppEnvironment.start"); }, 20s));
    // Gives the window time to redraw before the picture is taken. The check for the File menu
    // polls by itself and does not rest on this pause.
    QTest::qWait(500);
    const Window window = mainWindow();
    windows_.grab(window).save(artifactDir() + QStringLiteral("/no-tray-window.png"));
    EXPECT_TRUE(fileMenuBecomes(true)) << "no File menu in the window";
    windows_.focus(window);
    // The focus change is only a request to the server; the pause lets it take effect before the
    // keys are sent to the focused window.
    QTest::qWait(300);
    windows_.pressCtrlQ();
    int exitCode = -1;
    ASSERT_TRUE(hostEnds(exitCode)) << "Quit did not end the host";
    EXPECT_EQ(exitCode, 0);
}

// The panel goes away and comes back while the host runs: Quit moves into the
// window's File menu and back into the item, which a click still answers.
TEST_F(TrayMenuTest, AClickOnTheItemShowsTheWindowAndQuitFollowsThePanel) {
    StatusNotifierWatcher watcher;
    QDBusConnection bus = bus_.bus();
    ASSERT_NO_FATAL_FAILURE(becomePanel(watcher));
    startHost();
    ASSERT_TRUE(pumpUntil([&] { return !watcher.registered.empty(); }, 20s)) << "no status-notifier item registered";
    ASSERT_TRUE(pumpUntil([&] { return hostLogged("AppEnvironment.start"); }, 20s));

    windows_.close(mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return !mainWindowShown(); }, 10s));
    activate(watcher.registered.back());
    EXPECT_TRUE(pumpUntil([&] { return mainWindowShown(); }, 10s)) << "a click on the item did not show the window";
    EXPECT_TRUE(fileMenuBecomes(false)) << "a File menu beside a status bar";

    // Only the name goes away; the connection and the exported watcher stay.
    ASSERT_TRUE(bus.unregisterService(kWatcher));
    EXPECT_TRUE(fileMenuBecomes(true)) << "the panel went, and the window offers no Quit";
    windows_.grab(mainWindow()).save(artifactDir() + QStringLiteral("/tray-gone-window.png"));

    ASSERT_TRUE(bus.registerService(kWatcher));
    // The first registration is still in the list, so the second entry is the one made for the
    // returned panel.
    EXPECT_TRUE(pumpUntil([&] { return watcher.registered.size() >= 2; }, 10s)) << "no item in the panel that came back";
    EXPECT_TRUE(fileMenuBecomes(false)) << "the File menu stayed beside the status bar";
    windows_.close(mainWindow());
    ASSERT_TRUE(pumpUntil([&] { return !mainWindowShown(); }, 10s));
    // back() is now the new registration, so this click tests the item the host made after the
    // panel's return.
    activate(watcher.registered.back());
    EXPECT_TRUE(pumpUntil([&] { return mainWindowShown(); }, 10s)) << "the new item's click did not show the window";
}

}  // namespace
}  // namespace korvalinth

// Xlib's macros would rewrite the meta-object code.
#undef Bool
#include "TrayMenuTest.moc"
