#pragma once

#include "session/sessionsaver.h"

#include <QObject>

#include <optional>

class QMainWindow;
class RunFeedbackView;
class SessionController;
class SessionHost;
class SessionRuns;
class SessionTerminal;

// Decides whether a session's windows may close. The terminal window just closes its line; the
// session window asks once what to keep, ends a pending reset or "(Dynamic)" search first, and
// tells the application that the session is going. Watches both windows as an event filter.
class SessionCloser : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        SessionController *session = nullptr; // what the host is told about
        SessionHost *host = nullptr;          // may be none
        QMainWindow *window = nullptr;
        SessionSaver *saver = nullptr;
        SessionTerminal *terminal = nullptr; // its window is watched once made
        SessionRuns *runs = nullptr;
        RunFeedbackView *feedback = nullptr;
    };
    // Everything in parts outlives this object.
    explicit SessionCloser(Parts parts, QObject *parent = nullptr);
    ~SessionCloser() override;

    // Ending in two steps, so that a quit asks every session before any of them writes. Nothing
    // when the user cancelled, at the question or in the save panel that follows "Save".
    std::optional<SessionSaver::EndDecision> askToEnd();
    // The session has agreed to end: later close requests neither ask nor write.
    void markEnded() { m_ended = true; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool mayCloseWindow(QMainWindow *window);

    Parts m_parts;
    bool m_ended = false;
    // The user closed the window during the port wait.
    bool m_closeAfterPortWait = false;
};
