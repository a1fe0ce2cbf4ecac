// Port details: recorded udev properties turned into details, the one-line descriptions, and the
// file-system side (links, pseudo-terminals, the by-id folder) over real pseudo-terminals.
#include "pty.h"
#include "serial/portdetails.h"
#include "serial/udevportregistry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only the kind is set, so every other field keeps its default; this is the expected result for a
// terminal the registry knows nothing about.
PortDetails pseudoTerminal()
{
    PortDetails details;
    details.kind = PortDetails::Kind::PseudoTerminal;
    return details;
}

// As udev reports an Arduino Uno where a udev daemon ran: the tty's properties, and the sysfs
// attributes of its USB device.
DeviceRecord unoRecord()
{
    DeviceRecord record;
    record.hasParent = true;
    record.properties = {{"ID_VENDOR_ID", "2341"},
                         {"ID_MODEL_ID", "0043"},
                         {"ID_SERIAL_SHORT", "85736323838351F0E1A1"},
                         {"ID_VENDOR_FROM_DATABASE", "Arduino SA"},
                         {"ID_MODEL_FROM_DATABASE", "Uno R3 (CDC ACM)"},
                         {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0"},
                         {"ID_USB_DRIVER", "cdc_acm"},
                         {"ID_USB_INTERFACE_NUM", "00"}};
    // The device's own sysfs strings differ from the *_FROM_DATABASE properties above, so
    // unoDetails shows which source wins.
    record.usbAttributes = {{"idVendor", "2341"},
                            {"idProduct", "0043"},
                            {"manufacturer", "Arduino (www.arduino.cc)"},
                            {"product", "Arduino Uno"},
                            {"serial", "85736323838351F0E1A1"}};
    // This sysfs path, not ID_PATH, is what unoDetails expects as usbPath.
    record.usbDevicePath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    record.interfaceNumber = "00";
    record.driver = "cdc_acm";
    return record;
}

// The result expected from unoRecord: manufacturer and product come from the USB attributes rather
// than the database names, and usbPath comes from usbDevicePath.
PortDetails unoDetails()
{
    PortDetails details;
    details.kind = PortDetails::Kind::UsbDevice;
    details.vendorId = "2341";
    details.productId = "0043";
    details.product = "Arduino Uno";
    details.manufacturer = "Arduino (www.arduino.cc)";
    details.serial = "85736323838351F0E1A1";
    details.interfaceNumber = "00";
    details.driver = "cdc_acm";
    details.usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    return details;
}

TEST(PortDetailsFromRecordTest, TheDeviceWinsOverTheDatabaseWhichFillsTheGaps)
{
    // A CH340 clone has no strings of its own, and no udev daemon ran: only sysfs.
    DeviceRecord ch340Bare;
    ch340Bare.hasParent = true;
    // The ids are upper case here; the expected details at 338 hold them lower-cased.
    ch340Bare.usbAttributes = {{"idVendor", "1A86"}, {"idProduct", "7523"}};
    ch340Bare.usbDevicePath = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    ch340Bare.driver = "ch341-uart";
    PortDetails ch340BareDetails;
    ch340BareDetails.kind = PortDetails::Kind::UsbDevice;
    ch340BareDetails.vendorId = "1a86";
    ch340BareDetails.productId = "7523";
    ch340BareDetails.driver = "ch341-uart";
    ch340BareDetails.usbPath = ch340Bare.usbDevicePath;

    // Adds only the database names to the bare record; they fill the manufacturer and product that
    // the device left empty.
    DeviceRecord ch340Database = ch340Bare;
    ch340Database.properties = {{"ID_VENDOR_FROM_DATABASE", "QinHeng Electronics"},
                                {"ID_MODEL_FROM_DATABASE", "CH340 serial converter"}};
    PortDetails ch340DatabaseDetails = ch340BareDetails;
    ch340DatabaseDetails.manufacturer = "QinHeng Electronics";
    ch340DatabaseDetails.product = "CH340 serial converter";

    // Properties alone (the USB parent could not be read): the ids and the socket from udev.
    DeviceRecord propertiesOnly = unoRecord();
    propertiesOnly.usbAttributes.clear();
    propertiesOnly.usbDevicePath.clear();
    propertiesOnly.interfaceNumber.clear();
    propertiesOnly.driver.clear();
    PortDetails propertiesOnlyDetails = unoDetails();
    propertiesOnlyDetails.product = "Uno R3 (CDC ACM)";
    propertiesOnlyDetails.manufacturer = "Arduino SA";
    propertiesOnlyDetails.usbPath = "pci-0000:00:14.0-usb-0:2:1.0";

    // A parent and a driver but no USB data give Kind::Device with only the driver filled in.
    DeviceRecord uart;
    uart.hasParent = true;
    uart.driver = "serial8250";
    PortDetails uartDetails;
    uartDetails.kind = PortDetails::Kind::Device;
    uartDetails.driver = "serial8250";

    // A default DeviceRecord has hasParent false and is expected to be just a device node.
    PortDetails console;
    console.kind = PortDetails::Kind::DeviceNode;

    const struct
    {
        const char *what;
        DeviceRecord record;
        PortDetails expected;
    } cases[] = {
            {"an Arduino Uno", unoRecord(), unoDetails()},
            {"a bare CH340, ids lower-cased", ch340Bare, ch340BareDetails},
            {"a CH340 named by the database", ch340Database, ch340DatabaseDetails},
            {"udev properties only", propertiesOnly, propertiesOnlyDetails},
            {"an on-board UART", uart, uartDetails},
            {"a device without hardware behind it", DeviceRecord{}, console},
    };
    // `what` labels a failing case, since all of them share one assertion.
    for (const auto &c : cases)
        EXPECT_EQ(portDetailsFromRecord(c.record), c.expected) << c.what;
}

// The expected FTDI line keeps its manufacturer before the product, while the Uno line shows only
// "Arduino Uno".
TEST(DescribePortTest, OneLinePerKindOfPort)
{
    PortDetails ftdi;
    ftdi.kind = PortDetails::Kind::UsbDevice;
    ftdi.vendorId = "0403";
    ftdi.productId = "6001";
    ftdi.manufacturer = "FTDI";
    ftdi.product = "FT232R USB UART";
    ftdi.serial = "A50285BI";

    // With no strings from the device, the line falls back to "USB device" and the ids.
    PortDetails nameless;
    nameless.kind = PortDetails::Kind::UsbDevice;
    nameless.vendorId = "1a86";
    nameless.productId = "7523";

    PortDetails uart;
    uart.kind = PortDetails::Kind::Device;
    uart.driver = "serial8250";

    PortDetails ptyLink;
    ptyLink.kind = PortDetails::Kind::PseudoTerminal;
    ptyLink.linkTarget = "/dev/pts/3";

    PortDetails unoLink = unoDetails();
    unoLink.linkTarget = "/dev/ttyACM0";

    PortDetails nodeLink;
    nodeLink.kind = PortDetails::Kind::DeviceNode;
    nodeLink.linkTarget = "/dev/rfcomm0";

    // The kind is left at its default; together with a link target, it is described as a link
    // whose target is missing.
    PortDetails dangling;
    dangling.linkTarget = "/dev/pts/9";

    const struct
    {
        SerialPort port;
        PortDetails details;
        const char *expected;
    } cases[] = {
            {{"ttyACM0", "/dev/ttyACM0"},
             unoDetails(),
             "ttyACM0 — Arduino Uno (2341:0043), serial 85736323838351F0E1A1"},
            {{"ttyUSB0", "/dev/ttyUSB0"},
             ftdi,
             "ttyUSB0 — FTDI FT232R USB UART (0403:6001), serial A50285BI"},
            {{"ttyUSB1", "/dev/ttyUSB1"}, nameless, "ttyUSB1 — USB device (1a86:7523)"},
            {{"ttyS0", "/dev/ttyS0"}, uart, "ttyS0 — serial port (serial8250)"},
            {{"ttyV0", "/tmp/ttyV0"}, ptyLink, "ttyV0 — link to the pseudo-terminal /dev/pts/3"},
            {{"uno", "/home/a/uno"},
             unoLink,
             "uno — link to /dev/ttyACM0: Arduino Uno (2341:0043), serial 85736323838351F0E1A1"},
            {{"bt", "/home/a/bt"}, nodeLink, "bt — link to the device /dev/rfcomm0"},
            {{"ttyV9", "/tmp/ttyV9"}, dangling, "ttyV9 — link to /dev/pts/9, which is missing"},
            {{"pts/4", "/dev/pts/4"}, pseudoTerminal(), "pts/4 — pseudo-terminal"},
    };
    // The expected strings hold an em dash, so they are decoded as UTF-8 before comparing.
    for (const auto &c : cases)
        EXPECT_EQ(describePort(c.port, c.details), QString::fromUtf8(c.expected));
}

// --- The file-system side, over real pseudo-terminals ---------------------------------------

class SystemPortDetailsTest : public ::testing::Test
{
protected:
    // Every test here needs both the temporary folder and an open pseudo-terminal.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_terminal.isOpen());
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // stat follows links, so st_rdev is the device number of the node the path leads to. It is 0
    // when stat fails, and it is the key that the recorded lookup is asked with.
    static dev_t deviceNumber(const QString &path)
    {
        struct stat status = {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_rdev : 0;
    }

    QTemporaryDir m_dir;
    PseudoTerminal m_terminal;
};

// A link to a pseudo-terminal and the slave itself are both PseudoTerminal, but only the link has
// a target. /dev/null is a device node reached through a link. A dangling link is Missing yet
// keeps its target, while a regular file, an absent path and an empty path are Missing with no
// target.
TEST_F(SystemPortDetailsTest, LinksPseudoTerminalsAndDevicesAreToldApart)
{
    ASSERT_TRUE(m_terminal.linkAs(path("ttyV0")));
    ASSERT_EQ(::symlink("/dev/null", QFile::encodeName(path("null")).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(path("gone")).constData(),
                        QFile::encodeName(path("dangling")).constData()),
              0);
    QFile plain(path("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    // Built without options, so it consults this machine's udev rather than a recorded lookup.
    SystemPortDetails source; // this machine's udev for everything that is not a pseudo-terminal
    const QString slave = m_terminal.slavePath();
    const struct
    {
        QString path;
        PortDetails::Kind kind;
        QString linkTarget;
    } cases[] = {
            {path("ttyV0"), PortDetails::Kind::PseudoTerminal, slave},
            {slave, PortDetails::Kind::PseudoTerminal, {}},
            {path("null"), PortDetails::Kind::DeviceNode, "/dev/null"},
            {path("dangling"), PortDetails::Kind::Missing, path("gone")},
            {path("plain"), PortDetails::Kind::Missing, {}},
            {path("absent"), PortDetails::Kind::Missing, {}},
            {{}, PortDetails::Kind::Missing, {}},
    };
    for (const auto &c : cases) {
        const PortDetails details = source.details(c.path);
        EXPECT_EQ(details.kind, c.kind) << c.path.toStdString();
        EXPECT_EQ(details.linkTarget, c.linkTarget) << c.path.toStdString();
        // None of these paths may pick up USB details.
        EXPECT_TRUE(details.vendorId.isEmpty() && details.serial.isEmpty()) << c.path.toStdString();
    }
}

// A pseudo-terminal that the recorded registry describes as an Arduino Uno: the link is followed
// to the device, the registry is asked by device number, and the by-id link is found.
TEST_F(SystemPortDetailsTest, ARecordedUsbDeviceGetsItsDetailsAndItsByIdLink)
{
    // The by-id folder holds links to both terminals; only m_terminal's link is expected as
    // byIdLink.
    ASSERT_TRUE(QDir().mkpath(path("by-id")));
    PseudoTerminal other;
    ASSERT_TRUE(other.linkAs(path("by-id/usb-Other_Device-if00")));
    ASSERT_TRUE(m_terminal.linkAs(path("by-id/usb-Arduino__www.arduino.cc__0043_8573-if00")));
    ASSERT_TRUE(m_terminal.linkAs(path("uno")));

    // Only m_terminal's slave is recorded, so the lookup answers nullopt for the other terminal.
    std::map<dev_t, DeviceRecord> recorded{{deviceNumber(m_terminal.slavePath()), unoRecord()}};
    SystemPortDetails::Options options;
    options.byIdFolder = path("by-id");
    options.lookup = [&recorded](dev_t device) -> std::optional<DeviceRecord> {
        const auto found = recorded.find(device);
        if (found == recorded.end())
            return std::nullopt;
        return found->second;
    };
    SystemPortDetails source(options);

    PortDetails expected = unoDetails();
    expected.byIdLink = path("by-id/usb-Arduino__www.arduino.cc__0043_8573-if00");
    // Asked by the slave path itself: unoDetails plus the by-id link, with no linkTarget.
    EXPECT_EQ(source.details(m_terminal.slavePath()), expected);

    // Through the "uno" link, the details are the same, with linkTarget set to the slave.
    expected.linkTarget = m_terminal.slavePath();
    const PortDetails viaLink = source.details(path("uno"));
    EXPECT_EQ(viaLink, expected);
    EXPECT_EQ(describePort({"uno", path("uno")}, viaLink),
              QStringLiteral(
                      "uno — link to %1: Arduino Uno (2341:0043), serial 85736323838351F0E1A1")
                      .arg(m_terminal.slavePath()));

    // The other pseudo-terminal is not recorded: a plain pseudo-terminal, no by-id lookup.
    EXPECT_EQ(source.details(other.slavePath()).kind, PortDetails::Kind::PseudoTerminal);
    // linkResolvingTo finds the other terminal's by-id entry on its own, although details() did
    // not report it; a folder that does not exist yields an empty string.
    EXPECT_EQ(linkResolvingTo(path("by-id"), other.slavePath()),
              path("by-id/usb-Other_Device-if00"));
    EXPECT_EQ(linkResolvingTo(path("absent"), other.slavePath()), QString());
}

// This machine's udev: every port it lists is hardware (it lists only ttys with a parent), so the
// lookup by device number must find it and say so. Nothing to check where it lists no port.
TEST(SystemPortDetailsUdevTest, EveryListedPortIsDescribedAsHardware)
{
    // Uses the real udev and its listing; the loop runs zero times where no port is listed, and
    // printf shows each description.
    SystemPortDetails source;
    const QList<SerialPort> ports = UdevPortRegistry().enumerate();
    for (const SerialPort &port : ports) {
        const PortDetails details = source.details(port.path);
        EXPECT_TRUE(details.kind == PortDetails::Kind::UsbDevice
                    || details.kind == PortDetails::Kind::Device)
                << port.path.toStdString();
        // The listed paths are device nodes rather than links, so no link target is expected.
        EXPECT_TRUE(details.linkTarget.isEmpty()) << port.path.toStdString();
        std::printf("%s\n", qPrintable(describePort(port, details)));
    }
}

} // namespace
