#pragma once

#include <QObject>

// Keeps hot-plug events one at a time: while anything holds the gate (an alert, a panel, a port
// search, or the handling of an event), events wait and are delivered after the last hold ends.
// Main thread only.
class PortEventGate : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Holds the gate for its lifetime.
    class Hold
    {
    public:
        explicit Hold(PortEventGate &gate);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        PortEventGate &m_gate;
    };

    void hold();
    // Unbalanced releases are ignored rather than opening the gate under another holder.
    void release();
    bool isHeld() const { return m_holds > 0; }

signals:
    // The last hold ended.
    void opened();

private:
    int m_holds = 0;
};
