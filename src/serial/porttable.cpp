/*
 * Copies an enumeration into two parallel lists of names and paths, overwriting existing slots
 * before appending, and ports() pairs them up again.
 */
#include "porttable.h"

#include "serial/findports.h"

#include <algorithm>

int PortTable::refresh(PortRegistry &registry)
{
    return assign(listPorts(registry));
}

QList<SerialPort> PortTable::ports() const
{
    QList<SerialPort> ports;
    ports.reserve(m_count);
    for (int i = 0; i < m_count; ++i)
        ports.append({m_stream.at(i), m_path.at(i)});
    return ports;
}

int PortTable::assign(const QList<SerialPort> &ports)
{
    // For example, 40 listed ports with a cap of 32 keep the first 32 and count becomes 32; the
    // lists never shrink.
    const int count = int(std::min<qsizetype>(ports.size(), maxPorts));
    for (int i = 0; i < count; ++i) {
        if (i < m_stream.size()) {
            m_stream[i] = ports.at(i).name;
            m_path[i] = ports.at(i).path;
        } else {
            m_stream.append(ports.at(i).name);
            m_path.append(ports.at(i).path);
        }
    }
    m_count = count;
    return count;
}
