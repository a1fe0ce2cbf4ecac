#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

#include "serial/portregistry.h"

class PortEventGate;
class PortWatch;

// What one hot-plug event reports: the short names of the ports that appeared and vanished.
struct PortChange
{
    QStringList added;
    QStringList removed;
    bool operator==(const PortChange &) const = default;
};

// Turns hints from a watch (or direct trigger() calls) into hot-plug events on the main thread:
// each burst of hints gives one enumeration, compared with the previous one, and one portsChanged
// when ports came or went. Ports present at start() are the baseline and are never reported.
// Events wait while the gate is held, and the monitor holds it itself while portsChanged runs,
// so events never nest.
class PortMonitor : public QObject
{
    Q_OBJECT

public:
    // How long after the first hint of a burst the enumeration runs: one adapter with two ports
    // raises its device events a few milliseconds apart, and they must make one event.
    static constexpr int settleMilliseconds = 20;

    // The watch may be null: then only trigger() calls cause enumerations.
    PortMonitor(PortRegistry &registry,
                PortEventGate &gate,
                std::unique_ptr<PortWatch> watch,
                QObject *parent = nullptr);
    ~PortMonitor() override;

    // Takes the baseline enumeration and starts the watch; a second start() does nothing.
    void start();
    // Stops the watch and drops any pending event; harmless when not running.
    void stop();
    bool isRunning() const { return m_running; }

    // Ports may have changed: enumerate once the burst has settled.
    void trigger();
    // The extra-port patterns were edited: watch their folders now and enumerate at once.
    void reloadPatterns();

    // The ports of the last enumeration, in registry order.
    QList<SerialPort> ports() const { return m_ports; }
    // The last enumeration while it is known to be current: the monitor is watching and no
    // burst of hints is waiting to be enumerated. Windows opened together take it rather than
    // enumerating again; the next port event replaces it.
    std::optional<QList<SerialPort>> currentPorts() const;

    // The extra-port patterns that the watch does not use, for costing more than a pattern may.
    QStringList refusedPatterns() const { return m_refused; }

signals:
    void portsChanged(const PortChange &change);
    void patternsRefused(const QStringList &patterns);

private:
    void settle();
    void deliverWhenOpen();
    QList<SerialPort> enumerate();

    PortRegistry &m_registry;
    PortEventGate &m_gate;
    std::unique_ptr<PortWatch> m_watch;
    QTimer m_settle;
    QList<SerialPort> m_ports;
    bool m_running = false;
    // A burst settled while the gate was held.
    bool m_pending = false;
    QStringList m_refused;
};

// The ports of after that are not in before (added) and of before that are not in after
// (removed), by name and path, each in its own list's order; a repeated port counts as often
// as it is listed.
PortChange comparePorts(const QList<SerialPort> &before, const QList<SerialPort> &after);
