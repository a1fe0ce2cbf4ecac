#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

// Notices a run that has printed nothing for a while (an adapter unplugged mid-run, a board that
// stopped answering), so the window can point at Abort long before the time-out. Main thread.
class StallWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval{10000};

    explicit StallWatch(std::chrono::milliseconds interval = defaultInterval,
                        QObject *parent = nullptr);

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
    QTimer m_timer;
    QElapsedTimer m_sinceOutput;
    bool m_running = false;
    bool m_stalled = false;
};
