#pragma once

#include <QColor>
#include <QPointer>
#include <QString>

#include <QPlainTextEdit>

// The session console: text is only ever added at the end, in one of three styles.
class Console
{
public:
    explicit Console(QPlainTextEdit *view);

    static QColor plainColor();
    static QColor resultColor();
    static QColor errorColor();

    void termprint(const QString &text, const QColor &color, float obliqueness);
    void termin(const QString &text);
    void termout(const QString &text);
    void termerr(const QString &text);
    void flushterm();
    void clear();

    int displayBacklog() const { return m_displayBacklog; }
    QPlainTextEdit *view() const { return m_view; }

private:
    QPointer<QPlainTextEdit> m_view;
    int m_displayBacklog = 0;
};
