/*
 * Clears the system clipboard, then puts the given text there as plain text.
 */
#include "ui/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace korvalinth::ui {

void Pasteboard::copyText(const QString& text) const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

}  // namespace korvalinth::ui
