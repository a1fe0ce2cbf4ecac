#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QPlainTextEdit>

// The session console: text is only ever added at the end, in one of three styles. The view
// follows the end unless the user has scrolled away from it; a new run brings it back to the end,
// so that the run's first line is in sight.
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
    // A run begins: follow its text from its first line, wherever the user had scrolled before.
    void beginRun();
    // New text scrolls the view to the end.
    bool isFollowing() const;

    int displayBacklog() const { return m_displayBacklog; }
    QPlainTextEdit *view() const { return m_view; }

private:
    void redisplay();

    QPointer<QPlainTextEdit> m_view;
    QFont m_font = consoleFont();
    int m_displayBacklog = 0;
    bool m_following = true;
    int m_placedAt = 0; // where the console last left the view's scroll bar
};
