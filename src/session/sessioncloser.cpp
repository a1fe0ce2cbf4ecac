#include "sessioncloser.h"

#include "session/eventlooppause.h"
#include "session/porthandoff.h"
#include "session/runfeedbackview.h"
#include "session/sessionhost.h"
#include "session/sessionruns.h"
#include "session/sessionterminal.h"

#include <QEvent>
#include <QMainWindow>
#include <QTimer>

SessionCloser::SessionCloser(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
{
    m_parts.window->installEventFilter(this);
    if (QMainWindow *terminalWindow = m_parts.terminal->builtWindow())
        terminalWindow->installEventFilter(this);
    connect(m_parts.terminal, &SessionTerminal::windowMade, this, [this](QMainWindow *window) {
        window->installEventFilter(this);
    });
    connect(m_parts.runs, &SessionRuns::requestReturned, this, [this] {
        // The window was closed while the request waited in the "(Dynamic)" search.
        if (std::exchange(m_closeAfterPortWait, false))
            QTimer::singleShot(0, m_parts.window, &QWidget::close);
    });
}

SessionCloser::~SessionCloser()
{
    m_parts.window->removeEventFilter(this);
    if (QMainWindow *terminalWindow = m_parts.terminal->builtWindow())
        terminalWindow->removeEventFilter(this);
}

std::optional<SessionSaver::EndDecision> SessionCloser::askToEnd()
{
    // A session asked to end starts no run: not after the question, nor inside it.
    if (m_parts.runs->handOff().isResetting())
        m_parts.runs->handOff().cancelReset();
    return m_parts.saver->askToEnd();
}

bool SessionCloser::mayCloseWindow(QMainWindow *window)
{
    QMainWindow *terminalWindow = m_parts.terminal->builtWindow();
    if (window == terminalWindow) {
        m_parts.terminal->close();
        return true;
    }
    // A session that has already agreed to end (a second close request, or a quit) is not asked
    // again: its frames are stored by then, and asking would rewrite the file.
    if (m_ended)
        return true;
    m_parts.terminal->close();
    if (terminalWindow)
        terminalWindow->hide();
    const std::optional<SessionSaver::EndDecision> decision = askToEnd();
    if (!decision || !m_parts.saver->end(*decision))
        return false;
    m_ended = true;
    if (m_parts.host)
        m_parts.host->sessionClosing(m_parts.session);
    return true;
}

bool SessionCloser::eventFilter(QObject *watched, QEvent *event)
{
    QMainWindow *terminalWindow = m_parts.terminal->builtWindow();
    QMainWindow *window = watched == m_parts.window   ? m_parts.window
                          : watched == terminalWindow ? terminalWindow
                                                      : nullptr;
    if (!window)
        return false;
    const bool closingSession = event->type() == QEvent::Close && window == m_parts.window;
    if (closingSession && m_parts.runs->handOff().isResetting()) {
        // No run follows a reset that was waited out by closing the session.
        m_parts.runs->handOff().cancelReset();
    }
    if (closingSession && m_parts.feedback->portSearchPause().isSearching()) {
        // The session cannot go while its request is inside the search: end the search, and
        // close once the request has returned.
        m_closeAfterPortWait = true;
        m_parts.feedback->cancelPortWait();
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::WindowActivate) {
        // An activation still queued when the session closed must not bring it back.
        if (m_parts.host && !m_ended)
            m_parts.host->sessionActivated(m_parts.session);
    } else if (event->type() == QEvent::Close) {
        if (!mayCloseWindow(window)) {
            event->ignore();
            return true;
        }
    }
    return false;
}
