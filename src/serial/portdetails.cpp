/*
 * Turns a serial device path into PortDetails and into the one-line text shown for a port.
 * SystemPortDetails::details uses lstat to see a link, resolves it, and gets the character device
 * number. It then asks the lookup (udevDeviceRecord unless another is given) for a DeviceRecord,
 * which portDetailsFromRecord maps onto the fields. Without a record, the major number alone
 * separates a pseudo-terminal from a plain device node. describePort and describeDevice then build
 * the text from the kind, the product label and any link target.
 */
#include "portdetails.h"

#include "serial/devicenode.h"
#include "serial/udevdevicerecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Linux gives pseudo-terminal slaves the majors 136 to 143 (UNIX98_PTY_SLAVE_MAJOR and the
// seven after it).
bool isPseudoTerminal(dev_t device)
{
    // For example, a major of 136 or 143 counts as a pseudo-terminal, while 135 and 144 do not.
    const unsigned int deviceMajor = major(device);
    return deviceMajor >= 136 && deviceMajor <= 143;
}

// Both values are trimmed, and a blank preferred value yields to the fallback. For example, " "
// and "2341" give "2341".
QString firstOf(const QString &preferred, const QString &fallback)
{
    const QString trimmed = preferred.trimmed();
    return trimmed.isEmpty() ? fallback.trimmed() : trimmed;
}

// The path with every link resolved, or empty when it does not resolve.
QString resolved(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // realpath allocates its result with malloc, so the unique_ptr frees it with std::free. A null
    // result (missing or dangling target) becomes an empty string.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(encoded.constData(), nullptr),
                                                     &std::free);
    return real ? QFile::decodeName(real.get()) : QString();
}

} // namespace

PortDetails portDetailsFromRecord(const DeviceRecord &record)
{
    // The USB sysfs attributes win over udev's properties. The ids are lower-cased so that hex in
    // either case compares equal.
    const auto property = [&record](const char *key) {
        return record.properties.value(QLatin1String(key));
    };
    const auto attribute = [&record](const char *key) {
        return record.usbAttributes.value(QLatin1String(key));
    };
    PortDetails details;
    details.vendorId = firstOf(attribute("idVendor"), property("ID_VENDOR_ID")).toLower();
    details.productId = firstOf(attribute("idProduct"), property("ID_MODEL_ID")).toLower();
    details.product = firstOf(attribute("product"), property("ID_MODEL_FROM_DATABASE"));
    details.manufacturer = firstOf(attribute("manufacturer"), property("ID_VENDOR_FROM_DATABASE"));
    details.serial = firstOf(attribute("serial"), property("ID_SERIAL_SHORT"));
    details.interfaceNumber = firstOf(record.interfaceNumber, property("ID_USB_INTERFACE_NUM"));
    details.driver = firstOf(record.driver, property("ID_USB_DRIVER"));
    details.usbPath = firstOf(record.usbDevicePath, property("ID_PATH"));
    // A vendor id from either source, or a USB device path, is enough to treat the port as USB.
    const bool onUsb = !details.vendorId.isEmpty() || !record.usbDevicePath.isEmpty();
    if (onUsb)
        details.kind = PortDetails::Kind::UsbDevice;
    else // the console, ptmx and other devices without hardware behind them
        details.kind = record.hasParent ? PortDetails::Kind::Device : PortDetails::Kind::DeviceNode;
    return details;
}

QString productLabel(const PortDetails &details)
{
    const QString &product = details.product;
    const QString &maker = details.manufacturer;
    if (maker.isEmpty())
        return product;
    if (product.isEmpty())
        return maker;
    // "Arduino (www.arduino.cc)" and "Arduino Uno": the product already names the maker.
    const QString makerWord = maker.section(QLatin1Char(' '), 0, 0);
    if (product.startsWith(makerWord, Qt::CaseInsensitive))
        return product;
    return maker + QLatin1Char(' ') + product;
}

namespace {

QString describeDevice(const PortDetails &details)
{
    switch (details.kind) {
    case PortDetails::Kind::UsbDevice: {
        // For example, the result could read "Arduino Uno (2341:0043), serial 123". When only one
        // id is known, the other side of the colon is empty.
        QString text = productLabel(details);
        if (text.isEmpty())
            text = QStringLiteral("USB device");
        if (!details.vendorId.isEmpty() || !details.productId.isEmpty())
            text += QStringLiteral(" (%1:%2)").arg(details.vendorId, details.productId);
        if (!details.serial.isEmpty())
            text += QStringLiteral(", serial ") + details.serial;
        return text;
    }
    case PortDetails::Kind::Device:
        return details.driver.isEmpty() ? QStringLiteral("serial port")
                                        : QStringLiteral("serial port (%1)").arg(details.driver);
    case PortDetails::Kind::PseudoTerminal:
        return QStringLiteral("pseudo-terminal");
    case PortDetails::Kind::DeviceNode:
        return QStringLiteral("device node");
    case PortDetails::Kind::Missing:
        break;
    }
    // Missing breaks out of the switch to reach this line, as does any value the switch does not
    // name.
    return QStringLiteral("missing");
}

} // namespace

QString describePort(const SerialPort &port, const PortDetails &details)
{
    const QString dash = QStringLiteral(" \u2014 ");
    if (details.linkTarget.isEmpty())
        return port.name + dash + describeDevice(details);
    QString text = port.name + dash;
    // Pseudo-terminals, device nodes and missing targets are described by the link alone. USB and
    // serial devices fall through to the target plus the device description.
    switch (details.kind) {
    case PortDetails::Kind::PseudoTerminal:
        return text + QStringLiteral("link to the pseudo-terminal ") + details.linkTarget;
    case PortDetails::Kind::DeviceNode:
        return text + QStringLiteral("link to the device ") + details.linkTarget;
    case PortDetails::Kind::Missing:
        return text + QStringLiteral("link to %1, which is missing").arg(details.linkTarget);
    case PortDetails::Kind::UsbDevice:
    case PortDetails::Kind::Device:
        break;
    }
    return text + QStringLiteral("link to %1: %2").arg(details.linkTarget, describeDevice(details));
}

QString linkResolvingTo(const QString &folder, const QString &devicePath)
{
    if (folder.isEmpty() || devicePath.isEmpty())
        return {};
    // QDir::System lists device nodes, links and dangling links along with plain files. Sorting by
    // name makes the first matching link the same on every call.
    QFileInfoList entries = QDir(folder).entryInfoList(QDir::System | QDir::Files
                                                               | QDir::NoDotAndDotDot,
                                                       QDir::Name);
    for (const QFileInfo &entry : std::as_const(entries)) {
        // The link is resolved before comparing, so the caller must pass devicePath already
        // resolved as well.
        if (entry.isSymLink() && resolved(entry.absoluteFilePath()) == devicePath)
            return entry.absoluteFilePath();
    }
    return {};
}

SystemPortDetails::SystemPortDetails()
    : SystemPortDetails(Options{})
{}

SystemPortDetails::SystemPortDetails(Options options)
    : m_options(std::move(options))
{
    // An empty lookup is replaced by the udev one, so m_options.lookup is never empty when
    // details() calls it.
    if (!m_options.lookup)
        m_options.lookup = &udevDeviceRecord;
}

PortDetails SystemPortDetails::details(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat linkStatus = {};
    // lstat rather than stat, so a link is seen as a link. An empty or missing path returns the
    // default details.
    if (path.isEmpty() || ::lstat(encoded.constData(), &linkStatus) != 0)
        return {};
    QString target;
    if (S_ISLNK(linkStatus.st_mode)) {
        target = resolved(path);
        if (target.isEmpty()) // a dangling link: say where it points
            target = QFileInfo(path).symLinkTarget();
    }
    const QString device = target.isEmpty() ? path : target;

    PortDetails details;
    if (const std::optional<dev_t> number = characterDevice(
                QFile::encodeName(device).constData())) {
        if (const std::optional<DeviceRecord> record = m_options.lookup(*number))
            details = portDetailsFromRecord(*record);
        else if (isPseudoTerminal(*number))
            details.kind = PortDetails::Kind::PseudoTerminal;
        else
            details.kind = PortDetails::Kind::DeviceNode;
        if (details.kind == PortDetails::Kind::UsbDevice)
            details.byIdLink = linkResolvingTo(m_options.byIdFolder, resolved(device));
    }
    // The target is kept even when no character device was found, so describePort can still name a
    // dangling link.
    details.linkTarget = target;
    return details;
}
