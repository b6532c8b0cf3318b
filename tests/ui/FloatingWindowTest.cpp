// The floating session window with the application's own environment and main
// window: where it appears, where it comes back after a drag, and how it
// follows the room while the main window is hidden.

#include "app/AppEnvironment.h"
#include "app/KorvalinthNativeApp.h"
#include "support/RunOnMain.h"
#include "ui/FloatingHudFactory.h"
#include "ui/SymbolImageProvider.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlEngineExtensionPlugin>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>

Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// The window manager's desktop of `window`, or nothing.
std::optional<unsigned long> desktopOf(QWindow& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> desktop;
    if (XGetWindowProperty(display, static_cast<::Window>(window.winId()),
                           XInternAtom(display, "_NET_WM_DESKTOP", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && count == 1)
        desktop = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;
    if (data) XFree(data);
    return desktop;
}

class FloatingWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        QGuiApplication::setQuitOnLastWindowClosed(false);
        QDir().mkpath(QStringLiteral(KORVALINTH_BINARY_DIR "/test-artifacts/ui"));
    }

    void SetUp() override {
        ASSERT_TRUE(config_.isValid());
        previousConfig_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
        engine_.addImageProvider(QString::fromLatin1(ui::SymbolImageProvider::providerId),
                                 new ui::SymbolImageProvider);
        // No signalling server to choose from: the test alone sets the room.
        env_.emplace(rt_, std::vector<boost::urls::url>{});
        env_->floating.setPanelFactory(ui::floatingHudFactory(engine_));
    }

    void TearDown() override {
        window_.reset();
        rt_.stop();
        env_.reset();
        qputenv("XDG_CONFIG_HOME", previousConfig_);
    }

    void showMainWindow() {
        QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Korvalinth/Ui/MainWindow.qml")));
        QObject* created =
            component.createWithInitialProperties({{"env", QVariant::fromValue(static_cast<QObject*>(&*env_))}});
        ASSERT_TRUE(created) << component.errorString().toStdString();
        window_.reset(qobject_cast<QQuickWindow*>(created));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));
        // The start sequence has given the floating window its environment.
        ASSERT_TRUE(pumpUntil([&] { return env_->authState.phase() == AuthState::Phase::loggedOut; }, 10s));
    }

    QWindow* panel() { return env_->floating.panel(); }
    bool panelShown() { return panel() && panel()->isVisible(); }
    void startRoom(const char* id) {
        env_->room.setSessionStartTime(std::chrono::system_clock::now());
        env_->room.setCurrentRoomId(std::string(id));
    }
    void endRoom() {
        env_->room.setCurrentRoomId(std::nullopt);
        env_->room.setSessionStartTime(std::nullopt);
    }
    // Waits until the window manager has placed the panel.
    bool panelAt(QPoint origin) {
        return pumpUntil([&] { return panelShown() && panel()->position() == origin; }, 5s);
    }
    QPoint defaultOrigin() const {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        return {area.right() + 1 - 240 - 20, area.top() + 20};
    }
    QQuickItem* hudItem(const char* name) {
        auto* hud = qobject_cast<QQuickWindow*>(panel());
        return hud ? findItem(hud->contentItem(), QString::fromLatin1(name)) : nullptr;
    }
    static QQuickItem* findItem(QQuickItem* item, const QString& name) {
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findItem(child, name)) return found;
        return nullptr;
    }
    QString hudText(const char* name) {
        QQuickItem* found = hudItem(name);
        return found ? found->property("text").toString() : QString();
    }

    QTemporaryDir config_;
    QByteArray previousConfig_;
    runtime::Runtime rt_{2};
    QQmlEngine engine_;
    std::optional<AppEnvironment> env_;
    std::unique_ptr<QQuickWindow> window_;
};

TEST_F(FloatingWindowTest, AppearsTopRightOnEveryWorkspaceAndComesBackWhereItWasDragged) {
    showMainWindow();
    startRoom("room-1");
    ASSERT_TRUE(panelAt(defaultOrigin()));
    QWindow* shown = panel();
    EXPECT_EQ(shown->size(), QSize(240, 64));
    EXPECT_TRUE(shown->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(shown->flags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(shown->flags() & Qt::FramelessWindowHint);
    EXPECT_EQ(desktopOf(*shown), 0xFFFFFFFFul);
    EXPECT_EQ(hudText("hudTitle"), "Session Active");
    EXPECT_EQ(hudText("hudElapsed"), "00:00");
    EXPECT_FALSE(shown->isActive());
    // Another update of the same state leaves it as it is.
    env_->floating.update();
    EXPECT_EQ(panel(), shown);
    QTest::qWait(300);
    qobject_cast<QQuickWindow*>(shown)->grabWindow().save(
        QStringLiteral(KORVALINTH_BINARY_DIR "/test-artifacts/ui/floating-window.png"));

    // A drag on its background moves it.
    auto* hud = qobject_cast<QQuickWindow*>(shown);
    // The pointer stays over the same spot of the window, which follows it step by step.
    const QPoint grip(60, 50), travel(-300, 200);
    QTest::mousePress(hud, Qt::LeftButton, {}, grip);
    QPoint origin = defaultOrigin();
    for (int step = 1; step <= 10; ++step) {
        QTest::mouseMove(hud, grip + travel / 10);
        origin += travel / 10;
        ASSERT_TRUE(panelAt(origin)) << "step " << step;
    }
    QTest::mouseRelease(hud, Qt::LeftButton, {}, grip);
    const QPoint dragged = defaultOrigin() + travel;
    ASSERT_TRUE(panelAt(dragged)) << panel()->position().x() << "," << panel()->position().y();

    // Its origin is kept across the end of one session and the start of the next.
    endRoom();
    EXPECT_FALSE(panel());
    const auto saved = env_->floating.savedOrigin();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, dragged);
    startRoom("room-2");
    EXPECT_TRUE(panelAt(dragged));
}

TEST_F(FloatingWindowTest, SavedOriginOffEveryScreenOrOfWrongFormIsNotUsedAsItIs) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        DefaultsValue stored;
        QPoint expected;
    } cases[] = {
        // An unplugged screen's origin: moved onto the primary screen's available area.
        {DefaultsValue{DefaultsValue::List{DefaultsValue{std::int64_t{5000}}, DefaultsValue{std::int64_t{4000}}}},
         {area.right() + 1 - 240, area.bottom() + 1 - 64}},
        {DefaultsValue{DefaultsValue::List{DefaultsValue{-900.0}, DefaultsValue{std::int64_t{300}}}},
         {area.left(), 300}},
        // On a screen: used as it is, fractions rounded, even where the window reaches past the edge.
        {DefaultsValue{DefaultsValue::List{DefaultsValue{100.4}, DefaultsValue{std::int64_t{200}}}}, {100, 200}},
        {DefaultsValue{DefaultsValue::List{DefaultsValue{std::int64_t{area.right() - 100}},
                                           DefaultsValue{std::int64_t{area.top() + 100}}}},
         {area.right() - 100, area.top() + 100}},
        {DefaultsValue{DefaultsValue::List{DefaultsValue{std::int64_t{100}}}}, defaultOrigin()},
        {DefaultsValue{DefaultsValue::List{DefaultsValue{std::string("a")}, DefaultsValue{std::string("b")}}},
         defaultOrigin()},
        {DefaultsValue{std::string("100,200")}, defaultOrigin()},
    };
    showMainWindow();
    for (const auto& c : cases) {
        env_->defaults().set("floatingWindow.origin", c.stored);
        startRoom("room-1");
        EXPECT_TRUE(panelAt(c.expected)) << c.expected.x() << "," << c.expected.y() << " but "
                                         << (panel() ? panel()->position().x() : -1) << ","
                                         << (panel() ? panel()->position().y() : -1);
        endRoom();
    }
}

// The root view's hooks keep working while the main window is closed (hidden):
// a session started then shows the floating window, and its end hides it.
TEST_F(FloatingWindowTest, FollowsRoomAndSettingWhileTheMainWindowIsHidden) {
    // A room already current when the window first shows: only a change shows it.
    startRoom("room-0");
    showMainWindow();
    EXPECT_FALSE(panel());
    endRoom();
    EXPECT_FALSE(panel());

    window_->close();
    ASSERT_TRUE(pumpUntil([&] { return !window_->isVisible(); }, 5s));
    startRoom("room-1");
    EXPECT_TRUE(pumpUntil([&] { return panelShown(); }, 5s));
    env_->settings.setShowFloatingWindow(false);
    EXPECT_FALSE(panel());
    env_->settings.setShowFloatingWindow(true);
    EXPECT_TRUE(pumpUntil([&] { return panelShown(); }, 5s));
    endRoom();
    EXPECT_FALSE(panel());
    EXPECT_FALSE(window_->isVisible());

    // Its button brings the main window back.
    startRoom("room-2");
    ASSERT_TRUE(pumpUntil([&] { return panelShown(); }, 5s));
    auto* hud = qobject_cast<QQuickWindow*>(panel());
    QQuickItem* button = hudItem("hudOpenButton");
    ASSERT_TRUE(button);
    QTest::mouseClick(hud, Qt::LeftButton, {},
                      button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    EXPECT_TRUE(pumpUntil([&] { return window_->isVisible(); }, 5s));
    EXPECT_TRUE(panelShown());
}

TEST_F(FloatingWindowTest, ElapsedTimeOfTheSession) {
    showMainWindow();
    startRoom("room-1");
    ASSERT_TRUE(pumpUntil([&] { return panelShown(); }, 5s));
    QObject* hud = panel();
    const struct {
        std::optional<std::chrono::seconds> elapsed;
        const char* text;
    } cases[] = {
        {std::nullopt, "00:00"},
        {std::chrono::seconds(0), "00:00"},
        {std::chrono::seconds(59), "00:59"},
        {std::chrono::seconds(61), "01:01"},
        {std::chrono::seconds(3599), "59:59"},
        {std::chrono::seconds(3600), "01:00:00"},
        {std::chrono::seconds(3661), "01:01:01"},
        {std::chrono::hours(100), "100:00:00"},
        // A start after now (the clock was set back).
        {std::chrono::seconds(-30), "00:00"},
    };
    for (const auto& c : cases) {
        // Measured against the window's own clock reading, so a tick between
        // the two lines cannot change the answer.
        const auto now = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(hud->property("now").toDateTime().toMSecsSinceEpoch()));
        env_->room.setSessionStartTime(c.elapsed ? std::optional<Date>(now - *c.elapsed) : std::nullopt);
        hud->setProperty("now", QDateTime::fromMSecsSinceEpoch(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
        EXPECT_EQ(hudText("hudElapsed"), QString::fromLatin1(c.text));
    }
}

// The host ends, as on Quit, while the floating window is shown.
TEST(FloatingWindowHostTest, TheHostEndsCleanlyWhileTheWindowIsShown) {
    QTemporaryDir config;
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    {
        KorvalinthNativeApp app;
        app.showWindow();
        AppEnvironment& env = app.environment();
        ASSERT_TRUE(pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 10s));
        env.room.setCurrentRoomId(std::string("room-1"));
        ASSERT_TRUE(pumpUntil([&] { return env.floating.panel() && env.floating.panel()->isVisible(); }, 5s));
    }
    // The origin is saved when the window hides, not when the host ends.
    EXPECT_FALSE(JsonFileDefaults(JsonFileDefaults::standardLocation()).object("floatingWindow.origin"));
    qputenv("XDG_CONFIG_HOME", previous);
}

}  // namespace
}  // namespace korvalinth
