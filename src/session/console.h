#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QPlainTextEdit>

// The session console: text is only ever added at the end, in one of three styles.
class Console : public QObject
{
    Q_OBJECT
public:
    explicit Console(QPlainTextEdit *view, QObject *parent = nullptr);

    static QColor plainColor();
    static QColor resultColor();
    static QColor errorColor();
    static constexpr float slanted = 0.2f;
    // "Monaco" at 11 points where it is installed, else the system's fixed-pitch font at 11 points.
    static QFont consoleFont();

    void append(const QString &text, const QColor &color, float obliqueness);
    void appendPlain(const QString &text);
    void appendResult(const QString &text);
    void appendToolError(const QString &text);
    void flush();
    void clear();

    int displayBacklog() const { return m_displayBacklog; }
    QPlainTextEdit *view() const { return m_view; }

private:
    void redisplay();

    QPointer<QPlainTextEdit> m_view;
    QFont m_font = consoleFont();
    int m_displayBacklog = 0;
};
