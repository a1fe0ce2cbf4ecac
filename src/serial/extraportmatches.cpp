/*
 * Keeps the walker's latest matches under one mutex, with a condition variable waking readers when
 * a look publishes or the matches are cleared; the ticket ties each publish and each wait to the
 * patterns that were current when it began.
 */
#include "extraportmatches.h"

quint64 ExtraPortMatches::lookStarted(const QStringList &patterns)
{
    std::lock_guard lock(m_mutex);
    // The same patterns while active keep the ticket and any ports already found, so a repeated
    // look does not make readers wait again.
    if (!m_active || patterns != m_patterns) {
        ++m_ticket;
        m_active = true;
        m_patterns = patterns;
        m_ports.reset();
    }
    return m_ticket;
}

quint64 ExtraPortMatches::publish(quint64 ticket, const QList<SerialPort> &ports)
{
    quint64 generation = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_active || ticket != m_ticket)
            return 0;
        // An equal list keeps the generation, so callers comparing generations see no change.
        if (m_ports != ports)
            ++m_generation;
        m_ports = ports;
        generation = m_generation;
    }
    m_published.notify_all();
    return generation;
}

void ExtraPortMatches::clear()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_ticket;
        m_active = false;
        m_patterns.clear();
        m_ports.reset();
    }
    m_published.notify_all();
}

std::optional<QList<SerialPort>> ExtraPortMatches::find(const QStringList &patterns,
                                                        std::chrono::milliseconds wait) const
{
    std::unique_lock lock(m_mutex);
    if (!m_active || patterns != m_patterns)
        return std::nullopt;
    const quint64 ticket = m_ticket;
    // Until the first look for these patterns publishes, or they stop being the ones looked for.
    m_published.wait_for(lock, wait, [this, ticket] {
        return m_ports.has_value() || m_ticket != ticket;
    });
    if (m_ticket != ticket)
        return std::nullopt;
    return m_ports;
}
