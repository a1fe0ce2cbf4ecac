#include "usbdevices.h"

namespace UsbDevices {
QList<UsbDevice> list(const QString &)
{
    return {};
}
QList<UsbDevice> matching(const QList<UsbDevice> &devices,
                          const QList<quint16> &vendorIds,
                          const QList<quint16> &productIds)
{
    QList<UsbDevice> found;
    for (const UsbDevice &device : devices)
        if (vendorIds.contains(device.vendorId)
            && (productIds.isEmpty() || productIds.contains(device.productId)))
            found.append(device);
    return found;
}
} // namespace UsbDevices
