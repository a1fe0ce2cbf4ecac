#pragma once

#include <QList>
#include <QString>

// A USB device plugged into this machine, as sysfs tells of it.
struct UsbDevice
{
    quint16 vendorId = 0;
    quint16 productId = 0;
    // The strings the device reports, trimmed; empty when it reports none (or one not usable).
    QString serialNumber;
    QString manufacturer;
    QString product;
    // Where it is plugged: bus, then the ports on the way from the root hub ("1-1.4").
    QString busPath;

    bool operator==(const UsbDevice &) const = default;
};

// The USB devices plugged in, for the programmers avrdude reaches with "-P usb[:SERIAL]". Read on
// demand from a few dozen small sysfs files; nothing is enumerated before a caller asks.
namespace UsbDevices {

// The longest attribute read; a longer one is taken as absent (a cut serial number would name
// another device).
constexpr qsizetype maxAttributeBytes = 256;
// The most entries of the devices folder looked at.
constexpr int maxEntries = 1024;

// The devices in sysfsRoot (entries named like "1-1.4", each with idVendor and idProduct), sorted
// by bus path. Root hubs ("usb1"), interfaces ("1-1:1.0"), entries without two well-formed ids
// and anything that is not a folder are left out. Only regular files are read, never waited on.
// Lists nothing when the folder is missing, as in a container without sysfs.
QList<UsbDevice> list(const QString &sysfsRoot = QStringLiteral("/sys/bus/usb/devices"));

// The devices of one of vendorIds whose product is one of productIds; an empty productIds list
// takes every product of those vendors.
QList<UsbDevice> matching(const QList<UsbDevice> &devices,
                          const QList<quint16> &vendorIds,
                          const QList<quint16> &productIds);

// avrdude's "-P" for a USB programmer: "usb" lets avrdude take the first one it finds, as with no
// device chosen or one without a serial number; "usb:SERIAL" names the chosen one.
QString portArgument(const UsbDevice *chosen);

// Whether "usb:SERIAL" of chosen names it alone among devices: avrdude takes the first device
// whose serial number ends in the one given, ignoring case, so "1234" also names "A01234".
bool serialNamesOnly(const UsbDevice &chosen, const QList<UsbDevice> &devices);

// One line for a menu: "USBasp (www.fischl.de), serial 1234"; a device without a serial number
// says where it is plugged instead, and one without a product name gives its ids.
QString describe(const UsbDevice &device);

} // namespace UsbDevices
