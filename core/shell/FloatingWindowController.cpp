/*
 * Creates the floating window on demand and destroys it again when it should not show, rather than
 * keeping a hidden one. update() compares the environment, the setting and the room with the
 * window's presence; it is not connected to any signal here, so a change takes effect only at the
 * next call. The environment and the factory must both be set before a window can appear. hide()
 * stores the origin in the user defaults, and the next window built reads it back through
 * savedOrigin() and initialOrigin().
 */
#include "core/shell/FloatingWindowController.h"
#include "core/shell/AllWorkspaces.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace korvalinth {

namespace {

constexpr double maxCoordinate = 1'000'000;

// Keeps the whole window inside `area` (as far as it fits).
QPoint clampedInto(const QRect& area, QPoint origin, QSize size) {
    // QRect::right() is left + width - 1, hence the + 1. For an area from x 0, 1920 wide, and a
    // 240 wide window, the largest x is 1919 + 1 - 240 = 1680. The inner max keeps the upper bound
    // from falling below the lower one, which std::clamp does not allow; a window larger than the
    // area then sits at its left or top edge.
    return {std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())),
            std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()))};
}

}  // namespace

FloatingWindowController::FloatingWindowController(UserDefaults& defaults, const RoomState& room,
                                                   const SettingsState& settings, std::string positionDefaultsKey)
    : positionDefaultsKey_(std::move(positionDefaultsKey)), defaults_(defaults), room_(room), settings_(settings) {}

FloatingWindowController::~FloatingWindowController() = default;

// A window that is already open keeps the environment it was built with; only the next one built
// receives the new one.
void FloatingWindowController::setEnvironment(QObject* env) { env_ = env; }

void FloatingWindowController::setPanelFactory(PanelFactory factory) { factory_ = std::move(factory); }

void FloatingWindowController::update() {
    // `env_` turns null by itself when the environment is destroyed, so this also removes a window
    // whose environment has gone.
    if (!env_ || !settings_.showFloatingWindow() || !room_.currentRoomId()) {
        hide();
        return;
    }
    // An open window is left alone, so repeated calls neither move it nor raise it again.
    if (panel_ || !factory_) return;
    panel_ = factory_(env_.data());
    if (!panel_) return;
    panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    panel_->resize(panelWidth, panelHeight);
    panel_->setPosition(initialOrigin());
    showOnAllWorkspaces(*panel_);
    panel_->show();
    panel_->raise();
}

void FloatingWindowController::hide() {
    // Without a window there is no position to save, so repeated calls while hidden leave the
    // stored origin as it was.
    if (!panel_) return;
    const QPoint origin = panel_->position();
    defaults_.set(positionDefaultsKey_, DefaultsValue{DefaultsValue::List{DefaultsValue{std::int64_t{origin.x()}},
                                                                           DefaultsValue{std::int64_t{origin.y()}}}});
    panel_->hide();
    panel_.reset();
}

void FloatingWindowController::discardPanel() { panel_.reset(); }

// Accepts only a list of exactly two numbers, integer or real, since the stored value may have any
// shape. Anything else counts as no saved origin, and the default corner is used.
std::optional<QPoint> FloatingWindowController::savedOrigin() const {
    const auto stored = defaults_.object(positionDefaultsKey_);
    if (!stored) return std::nullopt;
    const auto* list = stored->as<DefaultsValue::List>();
    if (!list || list->size() != 2) return std::nullopt;
    double coordinates[2];
    for (std::size_t i = 0; i < 2; ++i) {
        const DefaultsValue& element = (*list)[i];
        if (const auto* integer = element.as<std::int64_t>())
            coordinates[i] = double(*integer);
        else if (const auto* real = element.as<double>())
            coordinates[i] = *real;
        else
            return std::nullopt;
        // std::clamp would let a NaN through, so it is refused first. The bound that follows also
        // keeps the rounding in toPoint() within the range of int.
        if (!std::isfinite(coordinates[i])) return std::nullopt;
        // Far beyond any screen, but still a position a window can take.
        coordinates[i] = std::clamp(coordinates[i], -maxCoordinate, maxCoordinate);
    }
    return QPointF(coordinates[0], coordinates[1]).toPoint();
}

// The saved origin, moved onto the primary screen when it lies on none of the
// current screens; otherwise 20 points in from the top-right corner of the
// primary screen's available area.
QPoint FloatingWindowController::initialOrigin() const {
    const QSize size(panelWidth, panelHeight);
    const QScreen* primary = QGuiApplication::primaryScreen();
    const auto saved = savedOrigin();
    // Only the top-left corner is tested, so a window partly off a screen stays where the user put
    // it. With no primary screen there is nothing to test against and the saved origin is used as
    // it is.
    if (saved && (!primary || QGuiApplication::screenAt(*saved))) return *saved;
    if (!primary) return {};
    const QRect area = primary->availableGeometry();
    // With a single screen whose area is 1920 wide from x 0, a saved (3000, 100) comes back as
    // (1680, 100).
    if (saved) return clampedInto(area, *saved, size);
    // For an area from (0, 0), 1920 wide, this gives x = 1919 + 1 - 240 - 20 = 1660 and y = 20.
    return {area.right() + 1 - panelWidth - defaultInset, area.top() + defaultInset};
}

}  // namespace korvalinth
