#pragma once

#include "serial/portregistry.h"

#include <functional>
#include <mutex>

// A registry whose answers the test sets: a fixed list, or a script called once per enumeration
// with the number of enumerations so far.
class FakePortRegistry : public PortRegistry
{
public:
    void setPorts(QList<SerialPort> ports)
    {
        std::lock_guard lock(m_mutex);
        m_ports = std::move(ports);
        m_script = {};
    }
    void setScript(std::function<QList<SerialPort>(int call)> script)
    {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }
    int calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    QList<SerialPort> enumerate() override
    {
        std::lock_guard lock(m_mutex);
        const int call = m_calls++;
        return m_script ? m_script(call) : m_ports;
    }

private:
    mutable std::mutex m_mutex;
    QList<SerialPort> m_ports;
    std::function<QList<SerialPort>(int)> m_script;
    int m_calls = 0;
};
