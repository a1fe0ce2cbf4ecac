#pragma once

#include "platform/constants.h"
#include "serial/portregistry.h"

#include <QStringList>

// Ports that udev does not list (simulators, socat, Bluetooth links): glob patterns from the user
// default "Extra Serial Ports" and from FLASHKIT_EXTRA_PORTS (patterns separated by ':').
namespace ExtraPorts {
inline const QString &settingsKey = AppSettings::extraSerialPorts;
inline const char environmentVariable[] = "FLASHKIT_EXTRA_PORTS";

// Settings first, then the environment; empty patterns are dropped.
QStringList patterns();
// Every path matching a pattern that is a character device or a link to one, with name = the
// matched path's file name (a link keeps its own name and path). Paths sort in natural order
// within a pattern ("ttyV2" before "ttyV10"), patterns keep their order, and a path matched by
// several patterns is listed once. Only absolute patterns (or ones starting with "~") are used.
QList<SerialPort> matching(const QStringList &patterns);
} // namespace ExtraPorts
