#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// Notices a run that has printed nothing for a while (an adapter unplugged mid-run, a board that
// stopped answering), so the window can point at Abort long before the time-out. Main thread.
class StallWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval{10000};
    // The monotonic clock the silence is measured on.
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

    explicit StallWatch(std::chrono::milliseconds interval = defaultInterval,
                        QObject *parent = nullptr);

    // Another clock than the steady clock; the timer that wakes the watch still runs on real
    // time, and the watch looks at this clock each time it wakes.
    void setClock(TimeSource clock);

    void runStarted();
    void outputArrived();
    void runEnded();
    bool isStalled() const { return m_stalled; }

signals:
    // The running tool has printed nothing for the whole interval.
    void stalled();
    // Output came again after stalled().
    void resumed();

private:
    void expired();

    std::chrono::milliseconds m_interval;
    TimeSource m_clock = &std::chrono::steady_clock::now;
    QTimer m_timer;
    std::chrono::steady_clock::time_point m_lastOutput;
    bool m_running = false;
    bool m_stalled = false;
};
