/*
 * Derives a board's identity string from its port details, and uses it to find a session's port
 * again after the system renames it. choosePort tries the remembered title first, then the
 * identity. It refuses to guess when the identity belongs to more than one device. withDetails
 * pairs each listed port with what the details source reports for its path.
 */
#include "boardidentity.h"

QString boardIdentity(const PortDetails &details)
{
    QString identity;
    // A serial number is preferred because it follows the board to any socket. The vendor, product
    // and socket form needs all three; otherwise the identity is empty.
    if (!details.serial.isEmpty())
        identity = QStringLiteral("usb-serial:") + details.serial;
    else if (!details.vendorId.isEmpty() && !details.productId.isEmpty()
             && !details.usbPath.isEmpty())
        identity = QStringLiteral("usb:%1:%2@%3")
                           .arg(details.vendorId, details.productId, details.usbPath);
    else
        return {};
    // Both ports of a two-port adapter share the serial number and the socket.
    if (!details.interfaceNumber.isEmpty() && details.interfaceNumber != QLatin1String("00"))
        identity += QLatin1Char('/') + details.interfaceNumber;
    return identity;
}

QList<DetailedPort> withDetails(const QList<SerialPort> &ports, PortDetailsSource &source)
{
    QList<DetailedPort> result;
    result.reserve(ports.size());
    for (const SerialPort &port : ports)
        result.append({port, source.details(port.path)});
    return result;
}

namespace {

// A link and the node it resolves to are one device.
QString deviceOf(const DetailedPort &port)
{
    return port.details.linkTarget.isEmpty() ? port.port.path : port.details.linkTarget;
}

} // namespace

QString PortChoice::renamedText(const QString &rememberedTitle) const
{
    if (reason != Reason::Identity || rememberedTitle.isEmpty())
        return {};
    return QStringLiteral("%1 is now %2").arg(rememberedTitle, title);
}

PortChoice choosePort(const QString &rememberedTitle,
                      const QString &rememberedIdentity,
                      const QList<DetailedPort> &ports)
{
    if (!rememberedTitle.isEmpty()) {
        for (int i = 0; i < ports.size(); ++i) {
            if (ports.at(i).port.name == rememberedTitle)
                return {PortChoice::Reason::Title, i, rememberedTitle};
        }
    }
    if (rememberedIdentity.isEmpty())
        return {};
    int found = -1;
    for (int i = 0; i < ports.size(); ++i) {
        if (boardIdentity(ports.at(i).details) != rememberedIdentity)
            continue;
        if (found < 0) {
            found = i;
            continue;
        }
        // Cheap adapters share one serial number; guessing between them could program the
        // wrong board.
        if (deviceOf(ports.at(found)) != deviceOf(ports.at(i)))
            return {PortChoice::Reason::Ambiguous, -1, {}};
    }
    if (found < 0)
        return {};
    return {PortChoice::Reason::Identity, found, ports.at(found).port.name};
}
