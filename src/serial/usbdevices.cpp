/*
 * Reads the USB devices out of a sysfs devices folder and offers helpers over that list. Entries
 * whose names parse as bus paths are opened as folders, and their ids and strings are read through
 * bounded reads of regular files only. The results are sorted by the numbers of the bus path. The
 * other functions work on the list: they filter it by ids, build avrdude's -P argument, check
 * whether a serial suffix picks one device alone, and word a device for a menu.
 */
#include "usbdevices.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <memory>
#include <optional>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct CloseDirectory
{
    void operator()(DIR *directory) const { ::closedir(directory); }
};

// Owns one file descriptor and closes it when it goes out of scope; a negative value, as from a
// failed open, is held but never closed.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The numbers of a device's name, "1-1.4" → 1, 1, 4, or none when the name is not a device's:
// root hubs are "usbN" and interfaces "1-1.4:1.0".
std::optional<QList<int>> busPathNumbers(const char *name)
{
    QList<int> numbers;
    int value = 0;
    int digits = 0;
    bool dashSeen = false;
    // The loop runs one character past each digit run, the terminator included, so the last number
    // is appended before it breaks. "1-1.4" gives 1 at '-', 1 at '.' and 4 at '\0'; "usb1" fails
    // at 'u' with no digits, and "1-1.4:1.0" fails at ':'.
    for (const char *c = name;; ++c) {
        if (*c >= '0' && *c <= '9') {
            // A port number has at most three digits and a bus number not many more.
            if (++digits > 4)
                return std::nullopt;
            value = value * 10 + (*c - '0');
            continue;
        }
        // An empty number, as in "1-.4", a leading separator or an empty name, rejects the name.
        if (digits == 0)
            return std::nullopt;
        numbers.append(value);
        value = 0;
        digits = 0;
        if (*c == '\0')
            break;
        // Exactly one dash, before any dot: "1.2-3" fails because a dot before the dash is
        // refused, and "1-2-3" because a second dash is.
        if (*c == '-' && !dashSeen)
            dashSeen = true;
        else if (*c != '.' || !dashSeen)
            return std::nullopt;
    }
    // A lone number such as "1" has no dash and names no device.
    if (!dashSeen)
        return std::nullopt;
    return numbers;
}

// The contents of the attribute name in the device's folder, or nothing when it is missing, not
// a regular file (sysfs attributes are; a FIFO or a device is never opened, or not waited on), or
// longer than an attribute may be.
std::optional<QByteArray> readAttribute(int folder, const char *name)
{
    struct stat status = {};
    if (::fstatat(folder, name, &status, 0) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    const Descriptor file(::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Checked again on what was opened, in case the entry changed in between.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // One byte more than the limit is read, so an attribute that is too long fills the buffer and
    // is detected rather than silently cut.
    QByteArray contents(UsbDevices::maxAttributeBytes + 1, Qt::Uninitialized);
    qsizetype length = 0;
    // Reads until end of file or a full buffer; interrupted reads are retried, and any other error
    // makes the attribute absent.
    while (length < contents.size()) {
        const ssize_t read = ::read(file.get(),
                                    contents.data() + length,
                                    size_t(contents.size() - length));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            break;
        length += read;
    }
    // Exactly 256 bytes is accepted; 257 means the file was longer.
    if (length > UsbDevices::maxAttributeBytes)
        return std::nullopt;
    contents.truncate(length);
    return contents;
}

// A string attribute, trimmed; empty when missing or not text (invalid UTF-8, control
// characters), as a garbled serial number would name no device.
QString readText(int folder, const char *name)
{
    const std::optional<QByteArray> contents = readAttribute(folder, name);
    if (!contents)
        return QString();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(*contents);
    if (decoder.hasError())
        return QString();
    // Trimmed before the control check, so the newline that ends a sysfs file does not reject the
    // text, while one inside it still does.
    text = text.trimmed();
    const bool control = std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.category() == QChar::Other_Control;
    });
    return control ? QString() : text;
}

// An id as sysfs writes it: four hexadecimal digits and a newline.
std::optional<quint16> readId(int folder, const char *name)
{
    const std::optional<QByteArray> contents = readAttribute(folder, name);
    if (!contents)
        return std::nullopt;
    const QByteArray digits = contents->trimmed();
    // "2341\n" trims to four digits and passes; "234" or "23410" is refused.
    if (digits.size() != 4)
        return std::nullopt;
    quint16 id = 0;
    for (const char c : digits) {
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return std::nullopt;
        // Accumulated one hex digit at a time: "2a03" gives 2, 42, 672, then 10755, which is
        // 0x2a03.
        id = quint16(id * 16 + value);
    }
    return id;
}

QString hexId(quint16 id)
{
    // Zero-padded lower-case hex of four digits, so 0x5dc gives "05dc".
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

} // namespace

namespace UsbDevices {

QList<UsbDevice> list(const QString &sysfsRoot)
{
    // Pairs each device with its parsed bus path so the sort compares numbers, not text: "1-10"
    // lands after "1-2", where a string sort would put it first.
    struct Found
    {
        QList<int> order;
        UsbDevice device;
    };
    QList<Found> found;
    const std::unique_ptr<DIR, CloseDirectory> root(
            ::opendir(QFile::encodeName(sysfsRoot).constData()));
    if (!root)
        return {};
    const int rootFolder = ::dirfd(root.get());
    int entries = 0;
    while (const dirent *entry = ::readdir(root.get())) {
        // Every entry read counts, including "." and the ones skipped, so a huge folder stops
        // after maxEntries.
        if (++entries > maxEntries)
            break;
        const std::optional<QList<int>> order = busPathNumbers(entry->d_name);
        if (!order)
            continue;
        // sysfs gives links into /sys/devices; followed, and only to a folder.
        const Descriptor folder(::openat(rootFolder,
                                         entry->d_name,
                                         O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (folder.get() < 0)
            continue;
        const std::optional<quint16> vendor = readId(folder.get(), "idVendor");
        const std::optional<quint16> product = readId(folder.get(), "idProduct");
        if (!vendor || !product)
            continue;
        UsbDevice device;
        device.vendorId = *vendor;
        device.productId = *product;
        device.serialNumber = readText(folder.get(), "serial");
        device.manufacturer = readText(folder.get(), "manufacturer");
        device.product = readText(folder.get(), "product");
        device.busPath = QFile::decodeName(entry->d_name);
        found.append({*order, device});
    }
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        // QList compares element by element, and a prefix comes first: 1-1 before 1-1.4 before
        // 1-2.
        return a.order < b.order;
    });
    QList<UsbDevice> devices;
    devices.reserve(found.size());
    for (const Found &each : std::as_const(found))
        devices.append(each.device);
    return devices;
}

QList<UsbDevice> matching(const QList<UsbDevice> &devices,
                          const QList<quint16> &vendorIds,
                          const QList<quint16> &productIds)
{
    QList<UsbDevice> matches;
    for (const UsbDevice &device : devices) {
        if (vendorIds.contains(device.vendorId)
            && (productIds.isEmpty() || productIds.contains(device.productId)))
            matches.append(device);
    }
    return matches;
}

QString portArgument(const UsbDevice *chosen)
{
    if (!chosen || chosen->serialNumber.isEmpty())
        return QStringLiteral("usb");
    return QStringLiteral("usb:") + chosen->serialNumber;
}

bool serialNamesOnly(const UsbDevice &chosen, const QList<UsbDevice> &devices)
{
    if (chosen.serialNumber.isEmpty())
        return false;
    return std::none_of(devices.cbegin(), devices.cend(), [&chosen](const UsbDevice &other) {
        // An entry equal to chosen in every field is skipped as chosen itself. Any other entry
        // whose serial ends with chosen's, ignoring case, makes the answer false, including a
        // device with the same serial on another port.
        return other != chosen
               && other.serialNumber.endsWith(chosen.serialNumber, Qt::CaseInsensitive);
    });
}

QString describe(const UsbDevice &device)
{
    QString text = device.product.isEmpty()
                           ? QStringLiteral("USB device %1:%2")
                                     .arg(hexId(device.vendorId), hexId(device.productId))
                           : device.product;
    // The manufacturer is added only when the product name does not already contain it, ignoring
    // case. With no product name the test runs against an empty string, so any manufacturer is
    // added.
    if (!device.manufacturer.isEmpty()
        && !device.product.contains(device.manufacturer, Qt::CaseInsensitive))
        text += QStringLiteral(" (%1)").arg(device.manufacturer);
    if (!device.serialNumber.isEmpty())
        text += QStringLiteral(", serial %1").arg(device.serialNumber);
    else
        text += QStringLiteral(", no serial number, on USB port %1").arg(device.busPath);
    return text;
}

} // namespace UsbDevices
