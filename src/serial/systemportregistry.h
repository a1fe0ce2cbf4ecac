#pragma once

#include "serial/portregistry.h"
#include "serial/udevportregistry.h"

// The registry the program uses: udev's ports, then the extra ports that udev did not list.
class SystemPortRegistry : public PortRegistry
{
public:
    QList<SerialPort> enumerate() override;

private:
    UdevPortRegistry m_udev;
};
