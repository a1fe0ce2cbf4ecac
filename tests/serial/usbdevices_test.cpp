// The USB devices read from sysfs: a made-up tree laid out as sysfs lays it out (device folders
// under devices/, linked from bus/usb/devices/), since no USB programmer can be plugged in here;
// and this machine's own sysfs, which may have none.
#include "serial/usbdevices.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void PrintTo(const UsbDevice &device, std::ostream *out)
{
    *out << QStringLiteral("{%1:%2 serial \"%3\" manufacturer \"%4\" product \"%5\" at %6}")
                    .arg(device.vendorId, 4, 16, QLatin1Char('0'))
                    .arg(device.productId, 4, 16, QLatin1Char('0'))
                    .arg(device.serialNumber, device.manufacturer, device.product, device.busPath)
                    .toStdString();
}

namespace {

// Guards a reading that must never wait on a FIFO. Should it still run after a generous ceiling,
// the FIFO is opened for writing and closed again, over and over: a reading waiting in open() is
// let through, and its read() then meets the end of the file, so the test fails on rescued()
// instead of hanging. (A writer's non-blocking open succeeds only while a reader has it open.)
class FifoUnblocker
{
public:
    explicit FifoUnblocker(const QString &fifo,
                           std::chrono::seconds ceiling = std::chrono::seconds(10))
        : m_fifo(QFile::encodeName(fifo))
        , m_thread([this, ceiling] {
            std::unique_lock lock(m_mutex);
            if (m_changed.wait_for(lock, ceiling, [this] { return m_done; }))
                return;
            while (!m_changed.wait_for(lock, std::chrono::milliseconds(20), [this] {
                return m_done;
            })) {
                const int fd = ::open(m_fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    m_rescued = true;
                }
            }
        })
    {}
    ~FifoUnblocker() { done(); }
    FifoUnblocker(const FifoUnblocker &) = delete;
    FifoUnblocker &operator=(const FifoUnblocker &) = delete;

    // The reading came back: stands the guard down.
    void done()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether the reading had to be let out (only meaningful after done()).
    bool rescued() const { return m_rescued; }

private:
    QByteArray m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_rescued = false;
    std::thread m_thread;
};

// An attribute that is a FIFO: opening it for reading would wait for a writer that never comes.
struct Fifo
{};

struct Attribute
{
    const char *name;
    std::variant<QByteArray, Fifo> contents;
};

struct FakeEntry
{
    // The entry's name in bus/usb/devices.
    const char *name;
    std::vector<Attribute> attributes;
};

// A sysfs tree with these entries: each a folder in devices/ (nested as sysfs nests them is of no
// matter to the reading) and a relative link to it in bus/usb/devices/.
class FakeSysfs
{
public:
    explicit FakeSysfs(const std::vector<FakeEntry> &entries)
    {
        const QDir root(m_folder.path());
        EXPECT_TRUE(root.mkpath(QStringLiteral("bus/usb/devices")));
        for (const FakeEntry &entry : entries) {
            const QString name = QString::fromUtf8(entry.name);
            const QString deviceFolder = QStringLiteral("devices/pci0000:00/0000:00:14.0/") + name;
            EXPECT_TRUE(root.mkpath(deviceFolder));
            for (const Attribute &attribute : entry.attributes) {
                const QString path = root.filePath(deviceFolder + QLatin1Char('/')
                                                   + QString::fromUtf8(attribute.name));
                if (std::holds_alternative<Fifo>(attribute.contents)) {
                    EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
                    m_fifos.push_back(std::make_unique<FifoUnblocker>(path));
                    continue;
                }
                QFile file(path);
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(std::get<QByteArray>(attribute.contents));
            }
            EXPECT_TRUE(QFile::link(QStringLiteral("../../../") + deviceFolder,
                                    root.filePath(QStringLiteral("bus/usb/devices/") + name)));
        }
    }

    QString devices() const { return m_folder.filePath(QStringLiteral("bus/usb/devices")); }
    QString path(const QString &relative) const { return m_folder.filePath(relative); }

    // Whether a reading had to be let out of a FIFO's open (stands the guards down).
    bool anyFifoWaitedOn()
    {
        bool rescued = false;
        for (const std::unique_ptr<FifoUnblocker> &fifo : m_fifos) {
            fifo->done();
            rescued = rescued || fifo->rescued();
        }
        return rescued;
    }

private:
    QTemporaryDir m_folder;
    std::vector<std::unique_ptr<FifoUnblocker>> m_fifos;
};

std::vector<Attribute> ids(const QByteArray &vendor, const QByteArray &product)
{
    return {{"idVendor", vendor}, {"idProduct", product}};
}

std::vector<Attribute> operator+(std::vector<Attribute> a, const std::vector<Attribute> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const QByteArray tooLong = QByteArray(UsbDevices::maxAttributeBytes + 1, 'x');

// Every kind of entry the devices folder may hold, with what is listed of each, in bus order.
TEST(UsbDevices, ListsThePluggedDevicesAndSkipsWhatIsNotOne)
{
    const std::vector<Attribute> usbasp = {{"manufacturer", "www.fischl.de\n"},
                                           {"product", "USBasp\n"}};
    FakeSysfs sysfs({
            // Two programmers of one kind, told apart by their serial numbers (trimmed).
            {"1-2",
             ids("16c0\n", "05dc\n") + usbasp + std::vector<Attribute>{{"serial", " 5678 \n"}}},
            {"1-1",
             ids("16c0\n", "05dc\n") + usbasp + std::vector<Attribute>{{"serial", "1234\n"}}},
            // Behind a hub, without any strings.
            {"1-1.4", ids("1781\n", "0c9f\n")},
            // Bus 10 comes after bus 2, not between 1 and 2.
            {"10-1",
             ids("03eb\n", "2141\n")
                     + std::vector<Attribute>{{"product", "Atmel-ICE CMSIS-DAP\n"},
                                              {"manufacturer", "Atmel Corp.\n"},
                                              {"serial", "J41800012345\n"}}},
            // Strings that cannot be used are left out; the device is still listed.
            {"2-1",
             ids("03eb\n", "2104\n")
                     + std::vector<Attribute>{{"serial", tooLong + '\n'},
                                              {"manufacturer", "\xff\xfe\n"},
                                              {"product", "AVR\x01ISP\n"}}},
            // A FIFO in place of an attribute is never waited on.
            {"2-2",
             ids("04d8\n", "e0c6\n")
                     + std::vector<Attribute>{{"serial", Fifo{}},
                                              {"product", "MPLAB PICkit 4 CMSIS-DAP\n"}}},
            {"2-3", std::vector<Attribute>{{"idVendor", Fifo{}}, {"idProduct", "0001\n"}}},
            // A root hub and an interface, even were they to carry ids.
            {"usb1", ids("1d6b\n", "0002\n")},
            {"1-1:1.0", ids("16c0\n", "05dc\n")},
            // Missing or malformed ids.
            {"3-1", std::vector<Attribute>{{"idVendor", "16c0\n"}}},
            {"3-2", ids("zz12\n", "05dc\n")},
            {"3-3", ids("16c0\n", "5dc\n")},
            {"3-4", ids("16c00\n", "05dc\n")},
            {"3-5", ids("0x16\n", "05dc\n")},
            {"3-6", ids("", "05dc\n")},
            {"3-7", ids("16c0\n", tooLong)},
            // Names that are not a device's.
            {"3-", ids("16c0\n", "05dc\n")},
            {"-3", ids("16c0\n", "05dc\n")},
            {"3.1-1", ids("16c0\n", "05dc\n")},
            {"3-1..2", ids("16c0\n", "05dc\n")},
    });
    // Neither a plain file, a dangling link nor a FIFO is a device folder.
    QFile plain(sysfs.path(QStringLiteral("bus/usb/devices/4-1")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::link(QStringLiteral("../../../devices/gone"),
                            sysfs.path(QStringLiteral("bus/usb/devices/4-2"))));
    const QString fifoEntry = sysfs.path(QStringLiteral("bus/usb/devices/4-3"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoEntry).constData(), 0600), 0);
    FifoUnblocker fifoEntryGuard(fifoEntry);

    const QList<UsbDevice> devices = UsbDevices::list(sysfs.devices());
    EXPECT_FALSE(sysfs.anyFifoWaitedOn());
    fifoEntryGuard.done();
    EXPECT_FALSE(fifoEntryGuard.rescued());
    const QList<UsbDevice> expected = {
            {0x16c0, 0x05dc, "1234", "www.fischl.de", "USBasp", "1-1"},
            {0x1781, 0x0c9f, "", "", "", "1-1.4"},
            {0x16c0, 0x05dc, "5678", "www.fischl.de", "USBasp", "1-2"},
            {0x03eb, 0x2104, "", "", "", "2-1"},
            {0x04d8, 0xe0c6, "", "", "MPLAB PICkit 4 CMSIS-DAP", "2-2"},
            {0x03eb, 0x2141, "J41800012345", "Atmel Corp.", "Atmel-ICE CMSIS-DAP", "10-1"},
    };
    ASSERT_EQ(devices.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_EQ(devices.at(i), expected.at(i)) << "at " << i;
}

TEST(UsbDevices, AMissingOrUnreadableFolderListsNothing)
{
    EXPECT_TRUE(UsbDevices::list(QStringLiteral("/nonexistent/bus/usb/devices")).isEmpty());
    FakeSysfs sysfs({});
    EXPECT_TRUE(UsbDevices::list(sysfs.devices()).isEmpty());
    // The devices folder is itself a FIFO.
    const QString fifo = sysfs.path(QStringLiteral("devices-fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    FifoUnblocker rescue(fifo);
    EXPECT_TRUE(UsbDevices::list(fifo).isEmpty());
    rescue.done();
    EXPECT_FALSE(rescue.rescued());
}

// This machine's sysfs, whatever it holds (in a container, often nothing).
TEST(UsbDevices, ReadsThisMachinesSysfs)
{
    const QList<UsbDevice> devices = UsbDevices::list();
    for (const UsbDevice &device : devices) {
        EXPECT_NE(device.vendorId, 0) << device.busPath.toStdString();
        EXPECT_NE(device.productId, 0) << device.busPath.toStdString();
        EXPECT_FALSE(device.busPath.startsWith(QLatin1String("usb")));
        EXPECT_FALSE(device.busPath.contains(QLatin1Char(':')));
    }
}

TEST(UsbDevices, MatchesTheProgrammersIds)
{
    const UsbDevice usbasp{0x16c0, 0x05dc, "1", {}, {}, "1-1"};
    const UsbDevice otherOfVendor{0x16c0, 0x05e1, "2", {}, {}, "1-2"};
    const UsbDevice atmelIce{0x03eb, 0x2141, "3", {}, {}, "1-3"};
    const UsbDevice mkII{0x03eb, 0x2104, "4", {}, {}, "1-4"};
    const QList<UsbDevice> plugged = {usbasp, otherOfVendor, atmelIce, mkII};
    struct Case
    {
        QList<quint16> vendors;
        QList<quint16> products;
        QList<UsbDevice> expected;
    };
    const Case cases[] = {
            {{0x16c0}, {0x05dc}, {usbasp}},
            {{0x16c0}, {}, {usbasp, otherOfVendor}},
            {{0x03eb}, {0x2141, 0x2104}, {atmelIce, mkII}},
            // A product id of another vendor is not a match.
            {{0x16c0}, {0x2141}, {}},
            {{0x03eb, 0x16c0}, {0x05dc, 0x2104}, {usbasp, mkII}},
            {{}, {0x05dc}, {}},
            {{0x1781}, {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UsbDevices::matching(plugged, c.vendors, c.products), c.expected);
}

TEST(UsbDevices, PortArgumentNamesTheChosenDeviceBySerialNumber)
{
    const UsbDevice withSerial{0x03eb, 0x2141, "J41800012345", {}, {}, "1-1"};
    const UsbDevice withoutSerial{0x16c0, 0x05dc, {}, {}, {}, "1-2"};
    EXPECT_EQ(UsbDevices::portArgument(nullptr), "usb");
    EXPECT_EQ(UsbDevices::portArgument(&withoutSerial), "usb");
    EXPECT_EQ(UsbDevices::portArgument(&withSerial), "usb:J41800012345");
}

// avrdude takes the first device whose serial number ends in the one given.
TEST(UsbDevices, ASerialNumberNamesOnlyTheDevicesItIsNotTheEndOf)
{
    const UsbDevice short_{0x03eb, 0x2141, "1234", {}, {}, "1-1"};
    const UsbDevice longer{0x03eb, 0x2141, "a01234", {}, {}, "1-2"};
    const UsbDevice upper{0x03eb, 0x2141, "XA01234", {}, {}, "1-3"};
    const UsbDevice other{0x03eb, 0x2141, "5678", {}, {}, "1-4"};
    const UsbDevice none{0x03eb, 0x2141, {}, {}, {}, "1-5"};
    EXPECT_FALSE(UsbDevices::serialNamesOnly(short_, {short_, longer}));
    EXPECT_FALSE(UsbDevices::serialNamesOnly(longer, {longer, upper}));
    EXPECT_TRUE(UsbDevices::serialNamesOnly(longer, {short_, longer, other}));
    EXPECT_TRUE(UsbDevices::serialNamesOnly(short_, {short_, other, none}));
    EXPECT_FALSE(UsbDevices::serialNamesOnly(none, {none}));
}

TEST(UsbDevices, DescribesADeviceOnOneLine)
{
    const struct
    {
        UsbDevice device;
        QString expected;
    } cases[] = {
            {{0x16c0, 0x05dc, "1234", "www.fischl.de", "USBasp", "1-1"},
             "USBasp (www.fischl.de), serial 1234"},
            // The manufacturer is not repeated when the product already names it.
            {{0x03eb, 0x2141, "J41800012345", "Atmel Corp.", "Atmel Corp. EDBG", "1-2"},
             "Atmel Corp. EDBG, serial J41800012345"},
            {{0x1781, 0x0c9f, {}, {}, "USBtiny", "1-1.4"},
             "USBtiny, no serial number, on USB port 1-1.4"},
            {{0x03eb, 0x2104, "000200012345", "ATMEL", {}, "2-1"},
             "USB device 03eb:2104 (ATMEL), serial 000200012345"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UsbDevices::describe(c.device), c.expected);
}

} // namespace
