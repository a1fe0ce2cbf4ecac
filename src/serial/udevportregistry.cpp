#include "udevportregistry.h"

#include "serial/devicenode.h"
#include "serial/udevhandle.h"

#include <cstring>

namespace {

// The kernel creates ttyS0 to ttyS31 (per its 8250 port count) whether or not a UART answers at
// the address; the serial core then reports the port type 0 (PORT_UNKNOWN) in the tty device's
// sysfs attribute "type". Reading the attribute needs no open of the device, which could block
// on carrier or toggle DTR and reset a board; TIOCGSERIAL would need exactly such an open.
bool isPhantomUart(udev_device *device)
{
    const char *type = udev_device_get_sysattr_value(device, "type");
    return type != nullptr && std::strcmp(type, "0") == 0;
}

} // namespace

QList<SerialPort> UdevPortRegistry::enumerate()
{
    QList<SerialPort> ports;
    const Udev::Context context(udev_new());
    if (!context)
        return ports;
    const Udev::Enumerate enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0
        || udev_enumerate_scan_devices(enumeration.get()) < 0)
        return ports;

    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get()))
    {
        const char *syspath = udev_list_entry_get_name(entry);
        if (!syspath)
            continue;
        const Udev::Device device(udev_device_new_from_syspath(context.get(), syspath));
        if (!device)
            continue;
        // Virtual consoles, the console, ptmx and pseudo-terminals have no parent device. The
        // parent belongs to the child and is released with it.
        if (!udev_device_get_parent(device.get()))
            continue;
        if (isPhantomUart(device.get()))
            continue;
        const char *name = udev_device_get_sysname(device.get());
        const char *node = udev_device_get_devnode(device.get());
        if (!name || !node || !isCharacterDevice(node))
            continue;
        ports.append({QString::fromLocal8Bit(name), QString::fromLocal8Bit(node)});
    }
    return ports;
}
