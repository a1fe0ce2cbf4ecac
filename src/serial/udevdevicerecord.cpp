#include "udevdevicerecord.h"

#include "serial/udevhandle.h"

#include <cstring>

namespace {

QString text(const char *value)
{
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

} // namespace

std::optional<DeviceRecord> udevDeviceRecord(dev_t device)
{
    const Udev::Context context(udev_new());
    if (!context)
        return std::nullopt;
    const Udev::Device tty(udev_device_new_from_devnum(context.get(), 'c', device));
    if (!tty)
        return std::nullopt;

    DeviceRecord record;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(tty.get()))
    {
        record.properties.insert(text(udev_list_entry_get_name(entry)),
                                 text(udev_list_entry_get_value(entry)));
    }
    // Parents belong to the child and are released with it.
    udev_device *parent = udev_device_get_parent(tty.get());
    record.hasParent = parent != nullptr;
    // The nearest driver: cdc_acm on the interface of a ttyACM, ftdi_sio or ch341-uart on the
    // port of a ttyUSB, serial8250 or the PNP "serial" for an on-board UART. The serial core's
    // own "serial-base" devices (drivers "port" and "ctrl") say nothing about the hardware.
    for (udev_device *up = parent; up && record.driver.isEmpty(); up = udev_device_get_parent(up)) {
        const char *subsystem = udev_device_get_subsystem(up);
        if (subsystem && std::strcmp(subsystem, "serial-base") == 0)
            continue;
        record.driver = text(udev_device_get_driver(up));
    }

    if (udev_device *usbInterface = udev_device_get_parent_with_subsystem_devtype(tty.get(),
                                                                                  "usb",
                                                                                  "usb_interface"))
        record.interfaceNumber = text(
                udev_device_get_sysattr_value(usbInterface, "bInterfaceNumber"));
    if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(tty.get(),
                                                                         "usb",
                                                                         "usb_device")) {
        for (const char *key : {"idVendor", "idProduct", "product", "manufacturer", "serial"}) {
            const QString value = text(udev_device_get_sysattr_value(usb, key));
            if (!value.isEmpty())
                record.usbAttributes.insert(QLatin1String(key), value);
        }
        record.usbDevicePath = text(udev_device_get_devpath(usb));
    }
    return record;
}
