// Every screen to a screen reader and under a dark desktop palette: each
// control found by its label, no two alike, every progress bar named, and the
// window's own colours kept.

#include "SettingsScreenTest.h"

namespace korvalinth::ui {
namespace {

// ---- accessibility ----------------------------------------------------------

struct AccessibleControl {
    // Decides whether a repeated name counts as a clash; see actionable().
    QAccessible::Role role;
    QString name;
    // Tells apart controls that share a name, such as the two "Grant" buttons, one for "Screen
    // Recording" and one for "Accessibility".
    QString description;
};

// The roles a user can operate, whose name and description together must be unique on a screen.
// Progress bars are not among them: they need a name but may share it.
bool actionable(QAccessible::Role role) {
    static const std::set<QAccessible::Role> roles = {
        QAccessible::Button, QAccessible::CheckBox, QAccessible::RadioButton, QAccessible::ComboBox,
        QAccessible::PageTab, QAccessible::ListItem, QAccessible::EditableText, QAccessible::MenuItem};
    return roles.contains(role);
}

// Walks the tree depth first and appends to out, parents before children. A null interface ends
// the branch, and the depth limit of 80 ends the recursion on a tree that is nested without end.
void collectControls(QAccessibleInterface* at, std::vector<AccessibleControl>& out, int depth = 0) {
    if (!at || depth > 80) return;
    // Only the invisible control itself is left out; its children are still visited below.
    if (!at->state().invisible && (actionable(at->role()) || at->role() == QAccessible::ProgressBar))
        out.push_back({at->role(), at->text(QAccessible::Name), at->text(QAccessible::Description)});
    for (int i = 0; i < at->childCount(); ++i) collectControls(at->child(i), out, depth + 1);
}

// A progress bar without a name never reaches the accessibility tree: these
// are found among the items.
void collectProgressBars(QQuickItem* item, std::vector<QQuickItem*>& out) {
    // Unlike in collectControls, a hidden item ends the whole branch. Nothing is lost by it, since
    // the children of a hidden item are not visible either.
    if (!item->isVisible()) return;
    // Compares by class name, which also matches types derived from the progress bar and needs no
    // private Qt header.
    if (item->inherits("QQuickProgressBar")) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collectProgressBars(child, out);
}

// Each screen with its transfers running, both permissions missing and the
// log menus open, as a screen reader walks them.
TEST_F(SettingsScreenTest, EveryControlOfEachScreenIsFoundOnTheAccessibilityTreeByItsLabel) {
    showWindow(env_.get());
    // A room, two running transfers and missing permissions bring out controls that an idle screen
    // does not have, such as the cancel buttons and the "Grant" buttons.
    state("room")->setProperty("currentRoomId", QString("room-1"));
    state("fileTransfer")->setProperty("receiveProgress", QVariantMap{{"transferred", 10.0}, {"total", 40.0}});
    state("fileTransfer")->setProperty("sendProgress", QVariantMap{{"transferred", 5.0}, {"total", 20.0}});
    permissions_.refresh();
    settle();

    // Queries the window afresh on each call, because the set of controls changes with every tab,
    // segment and menu.
    const auto controlsNow = [&] {
        std::vector<AccessibleControl> found;
        collectControls(QAccessible::queryAccessibleInterface(window_.get()), found);
        return found;
    };
    using Named = std::pair<QString, QString>;  // name, description
    // The lists name what must be there, not all that may be there: a further control passes as
    // long as it has a name and its name and description are not used twice. The description is
    // empty where the name is enough.
    const struct {
        const char* tab;
        const char* segment;  // of the settings screen
        const char* menu;     // a menu button to open
        std::vector<Named> controls;
    } screens[] = {
        {"sidebarRow_main", nullptr, nullptr,
         {{"Device", ""}, {"Diagnostics", ""}, {"Settings", ""}, {"Logs", ""}, {"Send file to controller", ""},
          {"Grant", "Screen Recording"}, {"Grant", "Accessibility"}, {"Copy", "Device ID"}, {"Copy", "Access Code"},
          {"Cancel transfer", "Receiving"}, {"Cancel transfer", "Sending"}, {"Receiving", ""}, {"Sending", ""}}},
        {"sidebarRow_config", "sectionSegment_basic", nullptr,
         {{"Basic", ""}, {"Network", ""}, {"Advanced", ""}, {"Grant", "Screen Recording"},
          {"Grant", "Accessibility"}, {"Launch at login", ""}, {"Floating window", ""}, {"Auto-check", ""},
          {"Auto-download", ""}, {"Check for Updates", ""}}},
        {"sidebarRow_config", "sectionSegment_signal", nullptr,
         {{"Server URL", ""}, {"Save", "Server URL"}, {"Console URL", ""}, {"Save", "Console URL"},
          {"Enable proxy", ""}, {"Address", ""}, {"Save", "Proxy address"}}},
        {"sidebarRow_config", "sectionSegment_advanced", nullptr,
         {{"Allow remote control", ""}, {"Allow file transfer", ""}, {"Password rotation", ""}}},
        {"sidebarRow_logs", nullptr, nullptr,
         {{"Minimum level: info", ""}, {"Category: all", ""}, {"filter", ""}, {"Auto-scroll", ""},
          {"Reveal log file in the file manager", ""}, {"Clear in-memory log", ""}}},
        {"sidebarRow_logs", nullptr, "levelMenuButton", {{"debug", ""}, {"warn", ""}, {"error", ""}}},
        {"sidebarRow_logs", nullptr, "categoryMenuButton", {{"All", ""}, {"general", ""}, {"rtc", ""}}},
        {"sidebarRow_diagnostics", nullptr, nullptr, {{"Diagnostics", ""}, {"Run Diagnostics", ""}}},
    };
    for (const auto& screen : screens) {
        const std::string where = std::string(screen.segment ? screen.segment : screen.tab) +
                                  (screen.menu ? std::string(" ") + screen.menu : "");
        // Settings rows after the first find ConfigView already open and click only their segment;
        // rows without a segment always click their tab.
        if (!screen.segment || !find("ConfigView")) click(screen.tab);
        if (screen.segment) click(screen.segment);
        if (screen.menu) click(screen.menu);
        settle();
        // Counts the operable controls for each pair of name and description. A pair that belongs
        // only to progress bars is present with a count of 0.
        std::map<Named, int> seen;
        std::string listing;
        for (const auto& control : controlsNow()) {
            listing += std::to_string(control.role) + ":" + control.name.toStdString() +
                       (control.description.isEmpty() ? "" : "/" + control.description.toStdString()) + " ";
            EXPECT_FALSE(control.name.isEmpty()) << "a control without a name (role " << control.role << ") on " << where;
            // A progress bar is entered with 0, and only if its pair is new. So "Receiving" can be
            // found as a wanted name, yet a bar never adds to the count that is limited to 1
            // below.
            if (actionable(control.role)) ++seen[{control.name, control.description}];
            else seen.try_emplace({control.name, control.description}, 0);
        }
        // Searched among the items because a bar without a name would be missing from the tree
        // walked above, and its absence would go unnoticed there.
        std::vector<QQuickItem*> bars;
        collectProgressBars(window_->contentItem(), bars);
        for (QQuickItem* bar : bars) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bar);
            EXPECT_TRUE(accessible && !accessible->text(QAccessible::Name).isEmpty())
                << "an unnamed progress bar (" << bar->objectName().toStdString() << ") on " << where;
        }
        // Two buttons called "Grant" pass because their descriptions differ; two with the same
        // description would give a count of 2 and fail.
        for (const auto& [named, count] : seen)
            EXPECT_LE(count, 1) << named.first.toStdString() << "/" << named.second.toStdString()
                                << " names more than one control on " << where << ": " << listing;
        for (const Named& wanted : screen.controls)
            EXPECT_TRUE(seen.contains(wanted)) << wanted.first.toStdString() << "/" << wanted.second.toStdString()
                                               << " not on " << where << " among " << listing;
        // Closes the menu, so that the next row's click reaches the window and not an open popup.
        if (screen.menu) QTest::keyClick(window_.get(), Qt::Key_Escape);
    }
}

// ---- a dark desktop ------------------------------------------------------------

QPalette darkDesktopPalette() {
    QPalette dark;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, "#2b2b2e"},        {QPalette::WindowText, "#ececec"}, {QPalette::Base, "#1e1e20"},
        {QPalette::AlternateBase, "#262629"}, {QPalette::Text, "#ececec"},       {QPalette::Button, "#38383c"},
        {QPalette::ButtonText, "#ececec"},    {QPalette::Light, "#4a4a4e"},      {QPalette::Midlight, "#404044"},
        {QPalette::Mid, "#303033"},           {QPalette::Dark, "#19191b"},       {QPalette::Shadow, "#000000"},
        {QPalette::Highlight, "#3d6fb3"},     {QPalette::HighlightedText, "#ffffff"},
        {QPalette::ToolTipBase, "#3a3a3e"},   {QPalette::ToolTipText, "#ececec"},
        {QPalette::PlaceholderText, "#8a8a8e"}, {QPalette::BrightText, "#ffffff"}};
    // Without a colour group, setColor sets the role for the active, inactive and disabled groups
    // alike.
    for (const auto& [role, colour] : roles) dark.setColor(role, QColor(colour));
    // Must come after the loop, which has just given the disabled group the same bright text as
    // the others.
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#77777a"));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor("#77777a"));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#77777a"));
    return dark;
}

// Every screen, its menus and its data drawn under a light and then a dark
// desktop palette: the screens keep their own colours everywhere, so the two
// pictures agree but for the session's pulsing ring.
TEST_F(SettingsScreenTest, EveryScreenKeepsItsOwnColoursUnderADarkDesktopPalette) {
    // Kept so that it can be put back after every screen; the light palette is a copy of it with
    // the window colours fixed, whatever the desktop uses.
    const QPalette desktop = QGuiApplication::palette();
    QPalette light = desktop;
    light.setColor(QPalette::Window, QColor("#efefef"));
    light.setColor(QPalette::WindowText, QColor("#101010"));
    showWindow(env_.get());
    state("room")->setProperty("currentRoomId", QString("room-1"));
    // Fills the screens with data, so that the parts which appear only with a session, an update
    // or a log line are compared too.
    state("room")->setProperty("peerSessionIp", QString("203.0.113.77"));
    state("fileTransfer")->setProperty("receiveProgress", QVariantMap{{"transferred", 10.0}, {"total", 40.0}});
    // One permission is granted here, so both states of the permission rows are drawn. The refresh
    // has to follow the change for the screens to see it.
    probe_.screenRecording = true;
    permissions_.refresh();
    updater_.setPhase(Updater::Phase::available("1.4.2"));
    AppLogger::shared().warning("relay unreachable, retrying", AppLogger::Category::rtc);
    settle();

    const struct {
        const char* picture;
        const char* tab;
        const char* segment;
        const char* menu;
        // Defaults to false, so only the last row has to give it.
        bool fileOffered = false;
    } screens[] = {
        {"dark-device", "sidebarRow_main", nullptr, nullptr},
        {"dark-settings-basic", "sidebarRow_config", "sectionSegment_basic", nullptr},
        {"dark-settings-network", "sidebarRow_config", "sectionSegment_signal", nullptr},
        {"dark-settings-advanced", "sidebarRow_config", "sectionSegment_advanced", nullptr},
        {"dark-logs", "sidebarRow_logs", nullptr, nullptr},
        {"dark-logs-level-menu", "sidebarRow_logs", nullptr, "levelMenuButton"},
        {"dark-logs-category-menu", "sidebarRow_logs", nullptr, "categoryMenuButton"},
        {"dark-diagnostics", "sidebarRow_diagnostics", nullptr, nullptr},
        {"dark-incoming-file", "sidebarRow_main", nullptr, nullptr, true},
    };
    for (const auto& screen : screens) {
        if (!screen.segment || !find("ConfigView")) click(screen.tab);
        if (screen.segment) click(screen.segment);
        if (screen.menu) click(screen.menu);
        if (screen.fileOffered)
            state("fileTransfer")->setProperty("pendingOffer", QVariantMap{{"id", "offer-1"}, {"name", "report.pdf"},
                                                                           {"size", 2'500'000.0}});
        QTest::mouseMove(window_.get(), QPoint(window_->width() - 2, window_->height() - 2));  // no hover, no tooltip
        settle();
        // Only the palette changes between the two grabs, so any difference outside the ring comes
        // from it. Each change is settled first, or the grab could still show the old colours.
        QGuiApplication::setPalette(light);
        settle();
        const QImage underLight = window_->grabWindow();
        QGuiApplication::setPalette(darkDesktopPalette());
        settle();
        const QImage underDark = window_->grabWindow();
        underDark.save(artifactDir() + "/" + screen.picture + ".png");

        // Stays empty when no ring is visible, and an empty rectangle contains no point, so then
        // every pixel is compared. Otherwise it reaches 10 pixels past the ring on each side,
        // which is why 20 is added to the width and height, and is rounded outwards to whole
        // pixels.
        QRect animated;
        if (QQuickItem* ring = item("pulseIndicator"); ring && ring->isVisible())
            animated = ring->mapRectToScene(QRectF(-10, -10, ring->width() + 20, ring->height() + 20)).toAlignedRect();
        int differing = 0;
        // Grows to the box around all differing pixels: (3, 4) and (10, 8) give x 3-10 and y 4-8,
        // which shows where on the picture to look.
        QRect where;
        for (int y = 0; y < underDark.height(); ++y)
            for (int x = 0; x < underDark.width(); ++x)
                if (!animated.contains(x, y) && underDark.pixel(x, y) != underLight.pixel(x, y)) {
                    ++differing;
                    where |= QRect(x, y, 1, 1);
                }
        EXPECT_EQ(differing, 0) << screen.picture << ": the desktop palette shows through in x " << where.left() << "-"
                                << where.right() << ", y " << where.top() << "-" << where.bottom();
        if (screen.menu) QTest::keyClick(window_.get(), Qt::Key_Escape);
        // Withdraws the offer before the palette is put back, so its alert does not stay over the
        // window.
        if (screen.fileOffered) state("fileTransfer")->setProperty("pendingOffer", QVariant());
        // The palette belongs to the whole application and would otherwise carry over into the
        // next screen and into later tests.
        QGuiApplication::setPalette(desktop);
    }
}

}  // namespace
}  // namespace korvalinth::ui
