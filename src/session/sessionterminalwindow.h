#pragma once

#include <memory>

class Dialogs;
class QMainWindow;
class SendBar;
class SessionTerminal;
class SessionTerminalActions;
class Terminal;

namespace Ui {
class TerminalWindow;
}

// A session's terminal window with everything in it: the Terminal view, the send bar under it, the
// tool bar of actions and the controls in the status bar. SessionTerminal makes it the first time
// the terminal is used, not when the session opens; whatever the window gains is added here.
class SessionTerminalWindow
{
public:
    // The session terminal and the dialogs outlive the window.
    SessionTerminalWindow(SessionTerminal *sessionTerminal, Dialogs *dialogs);
    ~SessionTerminalWindow();

    QMainWindow *window() const { return m_window.get(); }
    Terminal *view() const;
    SendBar *sendBar() const;
    SessionTerminalActions &actions() const { return *m_actions; }

private:
    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<Ui::TerminalWindow> m_ui;
    // Last, so that it goes first: its connections reach into the window.
    std::unique_ptr<SessionTerminalActions> m_actions;
};
