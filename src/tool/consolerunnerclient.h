#pragma once

#include "tool/runnerclient.h"

#include <QObject>
#include <QPointer>

#include <memory>

class Console;
class Dialogs;
class QWidget;

// The runner's reports for a session window: each call is handed to the main thread, which
// performs it while the run thread waits. Widgets are held weakly, so a report that arrives after
// the window has gone does nothing.
class ConsoleRunnerClient : public QObject, public RunnerClient
{
    Q_OBJECT
public:
    // Lives on the main thread; created through this so that it is deleted there, whichever thread
    // lets go of it last.
    static std::shared_ptr<ConsoleRunnerClient> create(Console *console,
                                                       QWidget *abortButton,
                                                       Dialogs *dialogs);

    void print(TextKind kind, const QString &text) override;
    void setAbortVisible(bool visible) override;
    void alert(const QString &message, const QString &informative) override;
    void flush() override;

    void detach(); // main thread: forget the widgets (the window is going away)

private:
    ConsoleRunnerClient(Console *console, QWidget *abortButton, Dialogs *dialogs);

    Console *m_console = nullptr; // owned by the session, valid until detach()
    QPointer<QWidget> m_abortButton;
    Dialogs *m_dialogs = nullptr;
};
