#pragma once

#include <QList>
#include <QString>

// TEMPORARY placeholder until the usb-devices branch lands.
struct UsbDevice
{
    quint16 vendorId = 0;
    quint16 productId = 0;
    QString serialNumber;
    QString manufacturer;
    QString product;
    QString busPath;
};

namespace UsbDevices {
QList<UsbDevice> list(const QString &sysfsRoot = QStringLiteral("/sys/bus/usb/devices"));
QList<UsbDevice> matching(const QList<UsbDevice> &devices,
                          const QList<quint16> &vendorIds,
                          const QList<quint16> &productIds);
} // namespace UsbDevices
