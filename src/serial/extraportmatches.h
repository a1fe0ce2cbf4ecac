#pragma once

#include "serial/portregistry.h"

#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

// The ports that the extra-port patterns matched, as the port watch's folder walker last found
// them on its own thread. An enumeration on the main thread reads them here rather than walking
// the folders itself. Each look publishes before it tells the watch, and the watch raises a port
// event once the look is done, so what is read here is never older than an event on its way.
class ExtraPortMatches
{
public:
    // A look for these patterns is under way: a reader waits for it while nothing was found for
    // the same patterns. Returns the ticket its publish() hands back.
    quint64 lookStarted(const QStringList &patterns);
    // What the look with this ticket found; dropped (0) when the patterns changed or the matches
    // were cleared since it started. Otherwise the generation of what is kept now: it moves on
    // whenever the ports differ from those kept before, so equal generations mean equal ports.
    quint64 publish(quint64 ticket, const QList<SerialPort> &ports);
    // The watch stopped: nothing here is kept up to date any more.
    void clear();

    // The ports found for exactly these patterns, waiting up to `wait` for a look under way
    // when none was found yet. Nothing when no look for these patterns is known, when the wait
    // ran out, or when the matches were cleared: the caller then matches the patterns itself.
    std::optional<QList<SerialPort>> find(const QStringList &patterns,
                                          std::chrono::milliseconds wait) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_published;
    // Changes whenever what is kept stops being about the same patterns.
    quint64 m_ticket = 0;
    bool m_active = false;
    QStringList m_patterns;
    std::optional<QList<SerialPort>> m_ports;
    quint64 m_generation = 0;
};
