#pragma once

#include "core/settings/SettingsState.h"
#include "core/state/RoomState.h"
#include "platform/defaults/UserDefaults.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvalinth {

// The small floating session window: shown while a room is current and the
// setting allows it, at the origin where the user last left it. Main thread.
// Origins are the window's top-left corner in the desktop's coordinates.
class FloatingWindowController : public QObject {
    Q_OBJECT

public:
    static constexpr int panelWidth = 240;
    static constexpr int panelHeight = 64;
    static constexpr int defaultInset = 20;

    // Builds the window (hidden) for the environment `env`.
    using PanelFactory = std::function<std::unique_ptr<QWindow>(QObject* env)>;

    FloatingWindowController(UserDefaults& defaults, const RoomState& room, const SettingsState& settings,
                             std::string positionDefaultsKey = "floatingWindow.origin");
    ~FloatingWindowController() override;

    // The environment the window shows, held weakly; the window is shown only
    // while it exists.
    void setEnvironment(QObject* env);
    void setPanelFactory(PanelFactory factory);

    // Shows or hides the window to match the setting and the room.
    Q_INVOKABLE void update();
    // Saves the window's origin and removes it.
    void hide();
    std::optional<QPoint> savedOrigin() const;
    // Removes the window without saving its origin: the host is ending, and
    // the engine that built the window goes first.
    void discardPanel();

    // The window while it is shown.
    QWindow* panel() const noexcept { return panel_.get(); }

private:
    QPoint initialOrigin() const;

    std::unique_ptr<QWindow> panel_;
    QPointer<QObject> env_;
    std::string positionDefaultsKey_;
    UserDefaults& defaults_;
    const RoomState& room_;
    const SettingsState& settings_;
    PanelFactory factory_;
};

}  // namespace korvalinth
