#pragma once

#include "support/RunOnMain.h"
#include "ui/SymbolImageProvider.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace korvalinth::ui {

// One main window on a software-rendered Xvfb display, with helpers that
// find its items by objectName and drive them with real input events.
class WindowHarness : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The graphics API has to be chosen before the first QQuickWindow exists. The static makes
        // this happen once per process, though each test suite built on the fixture calls this
        // function.
        static const bool once = [] {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            return true;
        }();
        (void)once;
        // Fixed font and locale keep text widths and number formats from following the machine's
        // settings.
        QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // As in the application: closing the window stops nothing.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        QDir().mkpath(artifactDir());
    }

    static QString artifactDir() { return QStringLiteral(KORVALINTH_BINARY_DIR "/test-artifacts/ui"); }

    WindowHarness() {
        // The engine takes ownership of the provider, so it is not deleted here.
        engine_.addImageProvider(QString::fromLatin1(SymbolImageProvider::providerId), new SymbolImageProvider);
    }

    void showWindow(QObject* env) {
        QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/qt/qml/Korvalinth/Ui/MainWindow.qml")));
        // A failed ASSERT leaves only showWindow(): the calling test goes on, with window_
        // possibly empty, unless it checks for fatal failures.
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        QObject* created = component.createWithInitialProperties({{"env", QVariant::fromValue(env)}});
        ASSERT_TRUE(created) << component.errorString().toStdString();
        window_.reset(qobject_cast<QQuickWindow*>(created));
        ASSERT_TRUE(window_);
        window_->resize(1000, 1040);
        window_->setPosition(0, 0);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));  // a loaded machine maps windows slowly
        settle();
    }

    // The stand-in environment of tests/ui/FixtureEnv.qml, whose state the tests set freely.
    std::unique_ptr<QObject> createFixtureEnv() {
        QQmlComponent fixture(&engine_, QUrl::fromLocalFile(QStringLiteral(KORVALINTH_SOURCE_DIR "/tests/ui/FixtureEnv.qml")));
        std::unique_ptr<QObject> env(fixture.create());
        // EXPECT, because ASSERT cannot be used in a function that returns a value; on failure the
        // caller gets null.
        EXPECT_TRUE(env) << fixture.errorString().toStdString();
        return env;
    }

    // Processes events until the window has drawn three frames more: what
    // was posted before (a store's signal, a Qt.callLater, a click) has been
    // handled and the items laid out again, so that a check that something
    // did not change comes after the change was handled, however slow the
    // machine.
    void settle() {
        QQuickWindow* window = window_.get();
        if (!window || !window->isExposed()) {
            // Nothing to draw: what was posted before is handled here.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return;
        }
        auto drawn = std::make_shared<int>(0);
        const auto counting = QObject::connect(window, &QQuickWindow::frameSwapped, window, [drawn, window] {
            ++*drawn;
            window->update();
        }, Qt::QueuedConnection);
        window->update();
        const bool settled = korvalinth::testing::pumpUntil([&] { return *drawn >= 3; }, std::chrono::seconds(10));
        QObject::disconnect(counting);
        // Items a Loader replaced go now, not at some later turn of the loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(settled) << "the window drew no new frames";
    }

    // Searches the object tree and the visual item tree (delegates and popups
    // live only in the latter).
    QObject* find(const char* name) {
        const QString wanted = QString::fromLatin1(name);
        if (QObject* found = window_->findChild<QObject*>(wanted)) return found;
        return findInItems(window_->contentItem(), wanted);
    }
    static QObject* findInItems(QQuickItem* item, const QString& name) {
        if (item->objectName() == name) return item;
        if (QObject* found = item->findChild<QObject*>(name)) return found;
        for (QQuickItem* child : item->childItems())
            if (QObject* found = findInItems(child, name)) return found;
        return nullptr;
    }
    QQuickItem* item(const char* name) { return qobject_cast<QQuickItem*>(find(name)); }
    bool shown(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    QString text(const char* name) {
        QObject* found = find(name);
        return found ? found->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target && target->isVisible()) << name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre.toPoint());
        settle();
    }
    // Whether an item showing `text` is visible.
    bool textShown(const QString& text) {
        bool shown = false;
        const std::function<void(QQuickItem*)> look = [&](QQuickItem* at) {
            if (at->property("text").toString() == text) shown = at->isVisible();
            for (QQuickItem* child : at->childItems()) look(child);
        };
        look(window_->contentItem());
        return shown;
    }
    void screenshot(const char* name) {
        QTest::qWait(150);  // transitions end, for the picture
        settle();
        window_->grabWindow().save(artifactDir() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
    }

    // Declared before window_, so the window is destroyed while its engine still exists.
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> window_;
};

}  // namespace korvalinth::ui
