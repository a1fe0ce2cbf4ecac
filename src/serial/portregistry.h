#pragma once

#include <QList>
#include <QString>

// One serial port as the session shows it: a short name and the device path that is opened.
struct SerialPort
{
    QString name;
    QString path;
    bool operator==(const SerialPort &) const = default;
};

// The device registry that lists serial ports, in its own stable order.
class PortRegistry
{
public:
    virtual ~PortRegistry() = default;
    // Entries may lack a name or a path; findPorts skips those.
    virtual QList<SerialPort> enumerate() = 0;
};
