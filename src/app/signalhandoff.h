#pragma once

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

class QSocketNotifier;

// The window program's answer to SIGINT, SIGTERM and SIGHUP. The handler only writes the signal
// into a pipe; the event loop reads it, ends every running tool as Abort does, lets those runs
// finish (they still need the event loop to show their last output), then leaves the event loop
// with 128 + the signal. Nothing is saved: a signal cannot answer the save question.
class SignalHandoff : public QObject
{
    Q_OBJECT
public:
    explicit SignalHandoff(QObject *parent = nullptr);
    ~SignalHandoff() override; // the earlier handlers come back

    bool isInstalled() const { return m_notifier != nullptr; }
    int received() const { return m_signal; }
    // The status the program ends with once a signal has ended its event loops; an event loop
    // started after that (the program's own, after a launch alert) must not run.
    std::optional<int> exitStatus() const { return m_exitStatus; }

private:
    void readSignal();
    void exitWhenIdle();

    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_idleCheck;
    int m_signal = 0;
    std::optional<int> m_exitStatus;
};
