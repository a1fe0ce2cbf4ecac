/*
 * Adapts the runner's reports to a session window. Every call except runFinished goes through
 * runInThreadOf to the client's own thread, where it touches the console, the Abort button, the
 * dialogs or the observer; runFinished is only queued there. Each step first checks its target, so
 * once detach() has cleared the pointers, or a QPointer has lost its widget, a late report does
 * nothing.
 */
#include "consolerunnerclient.h"

#include "platform/dialogs.h"
#include "platform/mainthread.h"
#include "session/console.h"

#include <QWidget>

std::shared_ptr<ConsoleRunnerClient> ConsoleRunnerClient::create(Console *console,
                                                                 QWidget *abortButton,
                                                                 Dialogs *dialogs)
{
    // The last owner may be a run thread: deleteLater hands the deletion to our own thread.
    return std::shared_ptr<ConsoleRunnerClient>(new ConsoleRunnerClient(console,
                                                                        abortButton,
                                                                        dialogs),
                                                [](ConsoleRunnerClient *client) {
                                                    // deleteLater posts the deletion to the thread the
                                                    // object lives in, the one that called create, so
                                                    // the QObject is never destroyed on a run thread.
                                                    client->deleteLater();
                                                });
}

ConsoleRunnerClient::ConsoleRunnerClient(Console *console, QWidget *abortButton, Dialogs *dialogs)
    : m_console(console)
    , m_abortButton(abortButton)
    , m_dialogs(dialogs)
{}

void ConsoleRunnerClient::runRequested()
{
    runInThreadOf(this, [this] {
        if (m_console)
            m_console->beginRun();
    });
}

void ConsoleRunnerClient::print(TextKind kind, const QString &text)
{
    runInThreadOf(this, [this, kind, &text] {
        if (!m_console)
            return;
        switch (kind) {
        case TextKind::Plain:
            m_console->appendPlain(text);
            break;
        case TextKind::Result:
            m_console->appendResult(text);
            break;
        case TextKind::Error:
            m_console->appendToolError(text);
            // The observer hears error text only after the console has appended it.
            if (m_observer)
                m_observer->errorText(text);
            break;
        }
    });
}

void ConsoleRunnerClient::setAbortVisible(bool visible)
{
    runInThreadOf(this, [this, visible] {
        if (m_abortButton)
            m_abortButton->setVisible(visible);
        // The runner shows Abort exactly while a run holds the gate.
        if (m_observer) {
            // Showing Abort maps to runStarted and hiding it to runStopped, so the observer
            // follows the run even when the button itself is gone.
            if (visible)
                m_observer->runStarted();
            else
                m_observer->runStopped();
        }
    });
}

void ConsoleRunnerClient::alert(const QString &message, const QString &informative)
{
    runInThreadOf(this, [this, &message, &informative] {
        if (m_dialogs)
            m_dialogs->alert(message, informative);
    });
}

void ConsoleRunnerClient::flush()
{
    runInThreadOf(this, [this] {
        if (m_console)
            m_console->flush();
    });
}

void ConsoleRunnerClient::runFinished()
{
    // The run thread is done with the run: it need not wait for the window.
    QMetaObject::invokeMethod(
            this,
            [this] {
                // The queued lambda runs later on the client's thread. The check made then, not
                // the one at posting time, decides whether an observer hears it.
                if (m_observer)
                    m_observer->runFinished();
            },
            Qt::QueuedConnection);
}

void ConsoleRunnerClient::detach()
{
    // Nulling every target here makes each pending report a no-op. m_dialogs and m_observer are
    // raw pointers and have no other guard.
    m_console = nullptr;
    m_abortButton = nullptr;
    m_dialogs = nullptr;
    m_observer = nullptr;
}

void ConsoleRunnerClient::setObserver(RunObserver *observer)
{
    m_observer = observer;
}
