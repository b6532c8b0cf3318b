/*
 * Turns a symbol name with an optional colour into a pixmap for QML. requestPixmap splits the id,
 * iconFor finds the icon through the two lookup tables, and the icon is painted on a transparent
 * ground and then recoloured. The tables are built on first use and do not change afterwards. The
 * constructor settles the fallback theme that later theme lookups rely on.
 */
#include "ui/SymbolImageProvider.h"

#include <QColor>
#include <QFile>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QUrlQuery>

namespace korvalinth::ui {

namespace {

// Symbol name -> freedesktop icon name (Adwaita has each of these).
const QHash<QString, QString>& themeIcons() {
    // Several symbols may share one icon, as doc.on.doc and doc.on.doc.fill do. A symbol added
    // both here and in bundledIcons would be drawn from the bundled SVG, because iconFor asks for
    // that first.
    static const QHash<QString, QString> icons = {
        {"macbook.and.iphone", "computer-symbolic"},
        {"network", "network-workgroup-symbolic"},
        {"slider.horizontal.3", "preferences-system-symbolic"},
        {"list.bullet.rectangle.portrait", "view-list-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"key", "dialog-password-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"doc.on.doc.fill", "edit-copy-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"person.crop.circle.fill", "avatar-default-symbolic"},
        {"ellipsis.circle", "view-more-symbolic"},
        {"mappin.and.ellipse", "find-location-symbolic"},
        {"cursorarrow", "input-mouse-symbolic"},
        {"paperplane.fill", "document-send-symbolic"},
        {"wifi.exclamationmark", "network-wireless-no-route-symbolic"},
        {"macwindow.on.rectangle", "focus-windows-symbolic"},
        {"line.3.horizontal.decrease.circle", "view-sort-descending-symbolic"},
        {"tag", "bookmark-new-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"magnifyingglass", "edit-find-symbolic"},
        {"arrow.down.to.line", "go-bottom-symbolic"},
        {"folder", "folder-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"wand.and.stars", "applications-science-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
        {"lock.shield", "security-high-symbolic"},
        {"switch.2", "preferences-other-symbolic"},
        {"arrow.down.circle", "folder-download-symbolic"},
        {"shield.lefthalf.filled", "preferences-system-network-proxy-symbolic"},
        {"hand.raised", "preferences-system-privacy-symbolic"},
        {"rectangle.on.rectangle", "video-display-symbolic"},
        {"hand.tap", "input-touchpad-symbolic"},
        {"exclamationmark.shield.fill", "security-low-symbolic"},
        {"arrow.up.right.square", "send-to-symbolic"},
        {"checklist", "checkbox-checked-symbolic"},
        {"list.bullet.rectangle", "view-list-symbolic"},
        {"play.circle", "media-playback-start-symbolic"},
        {"square.and.arrow.down", "document-save-symbolic"},
        {"waveform.path.ecg.rectangle", "network-transmit-receive-symbolic"},
    };
    return icons;
}

// Symbols with no fitting theme icon are drawn from the module's own SVGs.
const QHash<QString, QString>& bundledIcons() {
    static const QHash<QString, QString> icons = {
        {"number", "number"},
        {"checkmark.circle.fill", "checkmark-circle-fill"},
        {"xmark.circle.fill", "xmark-circle-fill"},
        {"antenna.radiowaves.left.and.right", "antenna-radiowaves"},
        {"person.badge.key.fill", "person-badge-key"},
        {"person.badge.key", "person-badge-key"},
    };
    return icons;
}

// Gives a null icon for a symbol in neither table; requestPixmap then returns a fully transparent
// pixmap of the requested size.
QIcon iconFor(const QString& symbol) {
    if (const QString file = SymbolImageProvider::bundledSvgFor(symbol); !file.isEmpty()) return QIcon(file);
    if (const QString name = SymbolImageProvider::themeIconFor(symbol); !name.isEmpty()) return QIcon::fromTheme(name);
    return {};
}

}  // namespace

// The Pixmap type makes the QML engine call requestPixmap. The fallback theme is a setting of the
// whole process, so icons loaded elsewhere are affected too; a fallback other than hicolor that is
// already set is kept.
SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {
    // Desktops without an icon theme of their own (a bare X session) still get one.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
}

QString SymbolImageProvider::themeIconFor(const QString& symbol) { return themeIcons().value(symbol); }

QString SymbolImageProvider::bundledSvgFor(const QString& symbol) {
    // An unlisted symbol gives an empty base, which must come back as an empty string: a path
    // built from it would look like a bundled file to iconFor, and the theme would never be tried.
    const QString base = bundledIcons().value(symbol);
    return base.isEmpty() ? QString() : QStringLiteral(":/qt/qml/Korvalinth/Ui/icons/%1.svg").arg(base);
}

QPixmap SymbolImageProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const int question = id.indexOf(u'?');
    // Without a "?" the index is -1 and left(-1) returns the whole id, so a bare symbol name works
    // too. "tag?color=red" splits into "tag" and "color=red".
    const QString symbol = id.left(question);
    const QUrlQuery query(question < 0 ? QString() : id.mid(question + 1));
    const QColor color(query.queryItemValue(QStringLiteral("color")));

    // Width and height fall back separately: a request of 48 by 0 gives 48 by 32.
    const QSize extent(requestedSize.width() > 0 ? requestedSize.width() : 32,
                       requestedSize.height() > 0 ? requestedSize.height() : 32);
    QPixmap pixmap(extent);
    // A new QPixmap has undefined content, and the tint below needs alpha 0 wherever the icon
    // paints nothing.
    pixmap.fill(Qt::transparent);
    const QIcon icon = iconFor(symbol);
    if (!icon.isNull()) {
        QPainter painter(&pixmap);
        icon.paint(&painter, QRect(QPoint(), extent));
        if (color.isValid()) {
            // SourceIn keeps the alpha already in the pixmap and replaces only the colour, so the
            // icon serves as a stencil: a half-opaque edge pixel becomes half-opaque in the new
            // colour. With the default mode the fill would cover the whole rectangle.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), color);
        }
    }
    if (size) *size = extent;
    return pixmap;
}

}  // namespace korvalinth::ui
