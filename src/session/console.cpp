#include "console.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>

Console::Console(QPlainTextEdit *view, QObject *parent)
    : QObject(parent)
    , m_view(view)
{
    // The console only ever grows at its end; the user may select and copy, not edit.
    if (m_view) {
        m_view->setReadOnly(true);
        m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // A long session would otherwise keep every insertion in the undo history.
        m_view->setUndoRedoEnabled(false);
    }
}

QColor Console::plainColor()
{
    return QColor(Qt::black);
}

QColor Console::resultColor()
{
    return QColor::fromRgbF(0.0f, 0.4f, 0.0f, 1.0f);
}

QColor Console::errorColor()
{
    return QColor::fromRgbF(0.7f, 0.0f, 0.0f, 1.0f);
}

QFont Console::consoleFont()
{
    const QString monaco = QStringLiteral("Monaco");
    // Asked once a run: each question goes to fontconfig, which cost every further window nearly
    // a millisecond.
    static const bool hasMonaco = QFontDatabase::hasFamily(monaco);
    QFont font = hasMonaco ? QFont(monaco) : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(11);
    return font;
}

void Console::append(const QString &text, const QColor &color, float obliqueness)
{
    if (!m_view)
        return;
    QScrollBar *bar = m_view->verticalScrollBar();
    const int scrolledTo = bar->value();
    // The view moved since the console last placed it: the user scrolled (or the view was resized).
    // At the end they follow new text, elsewhere they are reading and the view stays put.
    if (scrolledTo != m_placedAt)
        m_following = scrolledTo == bar->maximum();

    QTextCharFormat format;
    format.setForeground(color);
    format.setFont(m_font);
    format.setFontItalic(obliqueness != 0.0f);
    QTextCursor end(m_view->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text, format);

    // The user's selection is dropped, so that nothing they do can make an insertion replace text;
    // moving the view's cursor scrolls, so the position is put back unless the view was following.
    QTextCursor cursor = m_view->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_view->setTextCursor(cursor);
    bar->setValue(m_following ? bar->maximum() : scrolledTo);
    m_placedAt = bar->value();

    if (++m_displayBacklog >= 2)
        redisplay();
}

void Console::appendPlain(const QString &text)
{
    append(text, plainColor(), 0.0f);
}

void Console::appendResult(const QString &text)
{
    append(text, resultColor(), slanted);
}

void Console::appendToolError(const QString &text)
{
    append(text, errorColor(), slanted);
}

void Console::flush()
{
    if (m_displayBacklog > 0)
        redisplay();
}

void Console::clear()
{
    if (m_view)
        m_view->clear();
}

void Console::beginRun()
{
    m_following = true;
    if (!m_view)
        return;
    QScrollBar *bar = m_view->verticalScrollBar();
    bar->setValue(bar->maximum());
    m_placedAt = bar->value();
}

bool Console::isFollowing() const
{
    if (!m_view)
        return m_following;
    const QScrollBar *bar = m_view->verticalScrollBar();
    return bar->value() == m_placedAt ? m_following : bar->value() == bar->maximum();
}

void Console::redisplay()
{
    if (m_view)
        m_view->viewport()->repaint();
    m_displayBacklog = 0;
}
