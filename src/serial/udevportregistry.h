#pragma once

#include "serial/portregistry.h"

// Serial ports from udev: tty devices with a real parent device (no virtual consoles, no legacy
// ttyS ports without a UART behind them) whose device node exists. Name = sysname, path = device
// node, in udev's enumeration order (by sysfs path). Lists nothing when sysfs or udev cannot be
// used.
class UdevPortRegistry : public PortRegistry
{
public:
    QList<SerialPort> enumerate() override;
};
