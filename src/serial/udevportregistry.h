#pragma once

#include "serial/portregistry.h"

// Serial ports from udev: tty devices with a real parent device (no virtual consoles, no legacy
// ttyS ports without a UART behind them). Name = sysname, path = device node.
class UdevPortRegistry : public PortRegistry
{
public:
    QList<SerialPort> enumerate() override;
};
