#pragma once

#include "tool/runnerclient.h"

#include <QObject>
#include <QPointer>

#include <memory>

class Console;
class Dialogs;
class QWidget;

// Hears, on the main thread, where the runs of a session stand.
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    // A run has its turn at the gate and is about to launch the tool.
    virtual void runStarted() = 0;
    // Text from the tool's standard error, as the console has just shown it.
    virtual void errorText(const QString &text) = 0;
    // The tool has ended and its output has been drained (or it could not be launched).
    virtual void runStopped() = 0;
    // Some run's future has been fulfilled.
    virtual void runFinished() = 0;
};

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

    void runRequested() override;
    void print(TextKind kind, const QString &text) override;
    void setAbortVisible(bool visible) override;
    void alert(const QString &message, const QString &informative) override;
    void flush() override;
    void runFinished() override;

    // Main thread: forget the widgets, the dialogs and the observer (the window is going away).
    void detach();
    // Main thread: the observer of the runs, or nullptr.
    void setObserver(RunObserver *observer);

private:
    ConsoleRunnerClient(Console *console, QWidget *abortButton, Dialogs *dialogs);

    QPointer<Console> m_console;
    QPointer<QWidget> m_abortButton;
    Dialogs *m_dialogs = nullptr; // valid until detach()
    RunObserver *m_observer = nullptr;
};
