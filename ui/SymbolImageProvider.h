#pragma once

#include <QQuickImageProvider>

namespace korvalinth::ui {

// Serves "image://symbol/<symbol name>?color=<#rrggbb>": the symbol names the
// screens use, drawn from the desktop's freedesktop icon theme where a fitting
// icon exists and from the module's own small SVGs otherwise, tinted in one colour.
class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider();

    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;

    static constexpr const char* providerId = "symbol";
    // The theme icon or bundled SVG behind a symbol name; empty when unknown.
    static QString themeIconFor(const QString& symbol);
    static QString bundledSvgFor(const QString& symbol);
};

}  // namespace korvalinth::ui
