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
    // Lives on the calling (main) thread; created through this so that it is deleted there,
    // whichever thread lets go of it last.
    static std::shared_ptr<ConsoleRunnerClient> create(Console *console,
                                                       QWidget *abortButton,
                                                       Dialogs *dialogs);

    void print(TextKind kind, const QString &text) override;
    void setAbortVisible(bool visible) override;
    void alert(const QString &message, const QString &informative) override;
    void flush() override;

    // Main thread: forget the widgets and the dialogs (the window is going away).
    void detach();

private:
    ConsoleRunnerClient(Console *console, QWidget *abortButton, Dialogs *dialogs);

    QPointer<Console> m_console;
    QPointer<QWidget> m_abortButton;
    Dialogs *m_dialogs = nullptr; // valid until detach()
};
