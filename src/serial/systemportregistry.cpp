#include "systemportregistry.h"

#include "serial/extraports.h"

#include <QSet>

QList<SerialPort> SystemPortRegistry::enumerate()
{
    QList<SerialPort> ports = m_udev.enumerate();
    const QStringList patterns = ExtraPorts::patterns();
    if (patterns.isEmpty())
        return ports;
    QSet<QString> listed;
    for (const SerialPort &port : ports)
        listed.insert(port.path);
    const QList<SerialPort> extra = ExtraPorts::matching(patterns);
    for (const SerialPort &port : extra) {
        if (!listed.contains(port.path))
            ports.append(port);
    }
    return ports;
}
