#include "portmonitor.h"

#include "serial/findports.h"
#include "serial/porteventgate.h"
#include "serial/portwatch.h"

#include <QHash>

namespace {

// One key per listed port: a name may repeat with different paths, and a path under two names.
QString keyOf(const SerialPort &port)
{
    return port.name + QChar(u'\0') + port.path;
}

// The ports of from that are not matched, one for one, by ports of against.
QStringList unmatchedNames(const QList<SerialPort> &from, const QList<SerialPort> &against)
{
    QHash<QString, int> available;
    for (const SerialPort &port : against)
        ++available[keyOf(port)];
    QStringList names;
    for (const SerialPort &port : from) {
        int &count = available[keyOf(port)];
        if (count > 0)
            --count;
        else
            names.append(port.name);
    }
    return names;
}

} // namespace

PortChange comparePorts(const QList<SerialPort> &before, const QList<SerialPort> &after)
{
    return {unmatchedNames(after, before), unmatchedNames(before, after)};
}

PortMonitor::PortMonitor(PortRegistry &registry,
                         PortEventGate &gate,
                         std::unique_ptr<PortWatch> watch,
                         QObject *parent)
    : QObject(parent)
    , m_registry(registry)
    , m_gate(gate)
    , m_watch(std::move(watch))
{
    // Single-shot and never restarted by later hints, so a steady stream of hints cannot
    // postpone the event for ever.
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &PortMonitor::settle);
    connect(&m_gate, &PortEventGate::opened, this, &PortMonitor::deliverWhenOpen);
    if (m_watch) {
        connect(m_watch.get(), &PortWatch::triggered, this, &PortMonitor::trigger);
        connect(m_watch.get(),
                &PortWatch::patternsRefused,
                this,
                [this](const QStringList &patterns) {
                    m_refused = patterns;
                    emit patternsRefused(patterns);
                });
    }
}

PortMonitor::~PortMonitor()
{
    stop();
}

void PortMonitor::start()
{
    if (m_running)
        return;
    m_running = true;
    m_pending = false;
    // The watch starts first: a port that appears between the two is then in the baseline or
    // reported, never lost.
    if (m_watch)
        m_watch->start();
    m_ports = enumerate();
}

std::optional<QList<SerialPort>> PortMonitor::currentPorts() const
{
    if (!m_running || !m_watch || m_pending || m_settle.isActive())
        return std::nullopt;
    return m_ports;
}

void PortMonitor::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_pending = false;
    m_settle.stop();
    if (m_watch)
        m_watch->stop();
}

void PortMonitor::trigger()
{
    if (m_running && !m_settle.isActive())
        m_settle.start();
}

void PortMonitor::reloadPatterns()
{
    if (!m_running)
        return;
    if (m_watch)
        m_watch->reloadPatterns();
    trigger();
}

void PortMonitor::settle()
{
    if (!m_running)
        return;
    if (m_gate.isHeld()) {
        // Enumerated when the gate opens, so every hint until then counts in that one event.
        m_pending = true;
        return;
    }
    m_pending = false;
    const QList<SerialPort> current = enumerate();
    const PortChange change = comparePorts(m_ports, current);
    m_ports = current;
    if (change.added.isEmpty() && change.removed.isEmpty())
        return;
    // Whatever the handlers do (alerts with their own event loops), a later event waits.
    PortEventGate::Hold hold(m_gate);
    emit portsChanged(change);
}

void PortMonitor::deliverWhenOpen()
{
    if (m_running && m_pending)
        trigger();
}

QList<SerialPort> PortMonitor::enumerate()
{
    QStringList names;
    QStringList paths;
    const int count = findPorts(m_registry, &names, &paths, maxPorts);
    QList<SerialPort> ports;
    ports.reserve(count);
    for (int i = 0; i < count; ++i)
        ports.append({names.at(i), paths.at(i)});
    return ports;
}
