#include "stallwatch.h"

#include <utility>

StallWatch::StallWatch(std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent)
    , m_interval(interval)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &StallWatch::expired);
}

void StallWatch::setClock(TimeSource clock)
{
    m_clock = clock ? std::move(clock) : TimeSource(&std::chrono::steady_clock::now);
}

void StallWatch::runStarted()
{
    m_running = true;
    m_stalled = false;
    m_lastOutput = m_clock();
    m_timer.start(m_interval);
}

void StallWatch::outputArrived()
{
    if (!m_running)
        return;
    // Output comes in many small chunks: only the time is noted here, and the single-shot timer
    // is moved on when it fires, so a busy run costs no timer call per chunk.
    m_lastOutput = m_clock();
    if (m_stalled) {
        m_stalled = false;
        m_timer.start(m_interval);
        emit resumed();
    }
}

void StallWatch::runEnded()
{
    m_running = false;
    m_stalled = false;
    m_timer.stop();
}

void StallWatch::expired()
{
    if (!m_running)
        return;
    const auto quiet = m_clock() - m_lastOutput;
    if (quiet < m_interval) {
        m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(m_interval - quiet));
        return;
    }
    m_stalled = true;
    emit stalled();
}
