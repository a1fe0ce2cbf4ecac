#pragma once

#include "serial/portregistry.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

// What is known about the device behind a port's path, for tooltips, the port list and the
// identity of a board. Every field may be empty.
struct PortDetails
{
    enum class Kind {
        Missing,        // the path (or the link's target) does not exist or is no character device
        UsbDevice,      // a serial device on USB
        Device,         // a serial device on another bus (an on-board UART)
        PseudoTerminal, // a pseudo-terminal (simulators, socat)
        DeviceNode,     // a character device that the device registry does not describe
    };

    Kind kind = Kind::Missing;
    // Set when the port's path is a symbolic link: the device it resolves to.
    QString linkTarget;
    // Four lower-case hexadecimal digits each.
    QString vendorId;
    QString productId;
    // The device's own strings where it has them, else the hardware database's names.
    QString product;
    QString manufacturer;
    QString serial;
    // The USB interface that carries the port ("00"); boards with two ports differ only here.
    QString interfaceNumber;
    QString driver;
    // The /dev/serial/by-id link that resolves to the device, which keeps its name across plugs.
    QString byIdLink;
    // Where the USB device is plugged in (its device path in sysfs); the same socket keeps it.
    QString usbPath;

    bool operator==(const PortDetails &) const = default;
};

// What the device registry says about one serial device: its own properties and, where it sits
// on USB, the attributes of its USB device (idVendor, idProduct, product, manufacturer, serial).
struct DeviceRecord
{
    // The device has a parent device (a real port rather than a virtual one).
    bool hasParent = false;
    QHash<QString, QString> properties;
    QHash<QString, QString> usbAttributes;
    QString usbDevicePath;
    QString interfaceNumber;
    QString driver;
};

// The details that a device record gives, before anything is known about links; the attributes
// read from the device win over the registry's derived properties, which exist only where a
// udev daemon ran.
PortDetails portDetailsFromRecord(const DeviceRecord &record);

// "Arduino Uno", "FTDI FT232R USB UART": the maker and the product, without saying the maker twice.
QString productLabel(const PortDetails &details);

// One line for tooltips and the port list: "ttyACM0 — Arduino Uno (2341:0043), serial 8573…",
// "ttyV0 — link to the pseudo-terminal /dev/pts/3".
QString describePort(const SerialPort &port, const PortDetails &details);

// The first symbolic link in folder (in name order) that resolves to the device at devicePath.
QString linkResolvingTo(const QString &folder, const QString &devicePath);

// Looks up the details of the device behind a port's path.
class PortDetailsSource
{
public:
    virtual ~PortDetailsSource() = default;
    virtual PortDetails details(const QString &path) = 0;
};

// Details from the file system and the device registry: follows a link, tells pseudo-terminals
// from other devices by their device number, and asks the registry about the rest.
class SystemPortDetails : public PortDetailsSource
{
public:
    // The registry's record of a character device, or none when it does not know the device.
    using DeviceLookup = std::function<std::optional<DeviceRecord>(dev_t device)>;

    struct Options
    {
        QString byIdFolder = QStringLiteral("/dev/serial/by-id");
        // Null: udev.
        DeviceLookup lookup;
    };

    SystemPortDetails();
    explicit SystemPortDetails(Options options);

    PortDetails details(const QString &path) override;

private:
    Options m_options;
};
