#include "eventlooppause.h"

#include "serial/porteventgate.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

EventLoopPause::EventLoopPause(QObject *parent)
    : QObject(parent)
{}

EventLoopPause::~EventLoopPause()
{
    if (m_holdingGate && m_gate)
        m_gate->release();
}

void EventLoopPause::setEventGate(PortEventGate *gate)
{
    m_gate = gate;
}

int EventLoopPause::secondsLeft() const
{
    const int left = std::max(0, m_totalMs - m_elapsedMs);
    return (left + 999) / 1000;
}

void EventLoopPause::searchStarted(int polls, int milliseconds)
{
    m_searching = true;
    m_cancelled = false;
    m_totalMs = polls * milliseconds;
    m_elapsedMs = 0;
    // Port events that arrive meanwhile are handled after the search, as with a sleeping pause.
    if (m_gate && !m_holdingGate) {
        m_gate->hold();
        m_holdingGate = true;
    }
    emit searchBegan(secondsLeft());
}

void EventLoopPause::searchEnded()
{
    m_searching = false;
    emit searchFinished();
    if (m_holdingGate && m_gate)
        m_gate->release();
    m_holdingGate = false;
}

void EventLoopPause::pause(int milliseconds)
{
    if (m_cancelled)
        return;
    const int before = secondsLeft();
    QEventLoop loop;
    bool timeUp = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, [&] {
        timeUp = true;
        loop.exit(0);
    });
    timer.start(milliseconds);
    m_loop = &loop;
    loop.exec();
    m_loop = nullptr;
    // A loop that ended otherwise was cancelled, or asked to end with every other loop (the
    // application is quitting): either way the search must not go on.
    if (!timeUp)
        m_cancelled = true;
    m_elapsedMs += milliseconds;
    if (secondsLeft() != before)
        emit secondsLeftChanged(secondsLeft());
}

void EventLoopPause::cancel()
{
    if (!m_searching)
        return;
    m_cancelled = true;
    if (m_loop)
        m_loop->exit(1);
}
