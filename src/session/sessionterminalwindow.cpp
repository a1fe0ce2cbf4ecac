/*
 * Builds the terminal window from its form and hands the form's terminal view and send bar to
 * SessionTerminalActions; the accessors only return the form's widgets.
 */
#include "sessionterminalwindow.h"
#include "ui_terminalwindow.h"

#include "session/sessionterminalactions.h"

#include <QMainWindow>

SessionTerminalWindow::SessionTerminalWindow(SessionTerminal *sessionTerminal, Dialogs *dialogs)
    : m_window(std::make_unique<QMainWindow>())
    , m_ui(std::make_unique<Ui::TerminalWindow>())
{
    m_ui->setupUi(m_window.get());
    // Only after setupUi: before it, m_ui->terminal and m_ui->sendBar are not yet made, and the
    // actions would be given null widgets.
    m_actions = std::make_unique<SessionTerminalActions>(m_window.get(),
                                                         m_ui->terminal,
                                                         m_ui->sendBar,
                                                         sessionTerminal,
                                                         dialogs);
}

SessionTerminalWindow::~SessionTerminalWindow() = default;

Terminal *SessionTerminalWindow::view() const
{
    return m_ui->terminal;
}

SendBar *SessionTerminalWindow::sendBar() const
{
    return m_ui->sendBar;
}
