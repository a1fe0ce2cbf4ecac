#pragma once

#include "tool/portsearch.h"

#include <QObject>
#include <QPointer>

#include <memory>

class PortEventGate;
class QEventLoop;

// The port search's pause for a window: instead of sleeping, the main loop runs while the search
// waits, so the window repaints, timers fire and the user can cancel. Hot-plug events are held at
// the gate, if one is given, until the search has ended. Main thread.
class EventLoopPause : public QObject, public PortSearchPause
{
    Q_OBJECT
public:
    explicit EventLoopPause(QObject *parent = nullptr);
    ~EventLoopPause() override;

    void setEventGate(PortEventGate *gate);

    void pause(int milliseconds) override;
    void searchStarted(int polls, int milliseconds) override;
    void searchEnded() override;
    bool cancelled() const override { return m_cancelled; }

    bool isSearching() const { return m_searching; }
    // Ends the running search at once, with no port.
    void cancel();

signals:
    void searchBegan(int secondsLeft);
    void secondsLeftChanged(int secondsLeft);
    void searchFinished();

private:
    int secondsLeft() const;

    QPointer<PortEventGate> m_gate;
    bool m_holdingGate = false;
    bool m_searching = false;
    bool m_cancelled = false;
    int m_totalMs = 0;
    int m_elapsedMs = 0;
    QEventLoop *m_loop = nullptr; // the pause being waited out, if any
};
