/*
 * Filters the watched edit's key events: a paste shortcut while the clipboard holds no text is
 * accepted and stopped, and every other event goes on to the base filter.
 */
#include "pasteguard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>

bool PasteGuard::clipboardHoldsText()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    // Having no clipboard counts as holding no text, so the paste is swallowed.
    if (!clipboard)
        return false;
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    return data && data->hasText();
}

bool PasteGuard::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (!key->matches(QKeySequence::Paste) || clipboardHoldsText())
        return QObject::eventFilter(watched, event);
    // Taken here, the shortcut reaches neither the edit nor any action bound to it.
    event->accept();
    return true;
}
