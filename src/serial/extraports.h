#pragma once

#include "serial/portregistry.h"

#include <QStringList>

// Ports that udev does not list (simulators, socat, Bluetooth links): glob patterns from the user
// default "Extra Serial Ports" and from FLASHKIT_EXTRA_PORTS (patterns separated by ':').
namespace ExtraPorts {
inline const QString settingsKey = QStringLiteral("Extra Serial Ports");
inline const char environmentVariable[] = "FLASHKIT_EXTRA_PORTS";

QStringList patterns(); // settings first, then the environment
// Every path matching a pattern that is a character device or a link to one; name = file name.
QList<SerialPort> matching(const QStringList &patterns);
} // namespace ExtraPorts

// The registry the program uses: udev's ports, then the extra ports.
class SystemPortRegistry : public PortRegistry
{
public:
    QList<SerialPort> enumerate() override;
};
