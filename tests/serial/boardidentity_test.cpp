// A board remembered by identity: the identity string, the choice of port for a remembered title
// and identity, and the rename followed end to end through the hot-plug monitor.
#include "eventloopwait.h"
#include "pty.h"
#include "serial/boardidentity.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only the kind is set, so boardIdentity finds no serial number, ids or socket to build from, and
// such a port can never match a remembered identity.
PortDetails pseudoTerminal()
{
    PortDetails details;
    details.kind = PortDetails::Kind::PseudoTerminal;
    return details;
}

// The interface number defaults to "00", which the identity leaves out; any other value is
// appended after a slash, as the "01" case below shows with "usb-serial:FT1234/01".
PortDetails usb(const QString &vendor,
                const QString &product,
                const QString &serial,
                const QString &where,
                const QString &interfaceNumber = QStringLiteral("00"))
{
    PortDetails details;
    details.kind = PortDetails::Kind::UsbDevice;
    details.vendorId = vendor;
    details.productId = product;
    details.serial = serial;
    details.usbPath = where;
    details.interfaceNumber = interfaceNumber;
    return details;
}

// The identity uses the serial number when there is one, else vendor:product@socket, and is empty
// when neither form is complete. For example, 1a86:7523 with no serial at /usb1/1-3 gives
// "usb:1a86:7523@/usb1/1-3", but the same ids with an empty socket give "" rather than a partial
// identity.
TEST(BoardIdentityTest, SerialNumberElseIdsAndSocketElseNothing)
{
    PortDetails pty;
    pty.kind = PortDetails::Kind::PseudoTerminal;
    // A link target alone does not give a pseudo-terminal an identity.
    pty.linkTarget = "/dev/pts/3";
    PortDetails uart;
    uart.kind = PortDetails::Kind::Device;
    // A driver name alone does not give an on-board UART one either.
    uart.driver = "serial8250";

    const struct
    {
        const char *what;
        PortDetails details;
        const char *expected;
    } cases[] = {
            {"serial number", usb("2341", "0043", "8573", "/usb1/1-2"), "usb-serial:8573"},
            {"second port of an adapter",
             usb("0403", "6010", "FT1234", "/usb1/1-2", "01"),
             "usb-serial:FT1234/01"},
            {"no serial: ids and socket",
             usb("1a86", "7523", "", "/usb1/1-3"),
             "usb:1a86:7523@/usb1/1-3"},
            {"no serial, no socket", usb("1a86", "7523", "", ""), ""},
            {"no ids, no serial", usb("", "", "", "/usb1/1-3"), ""},
            {"pseudo-terminal", pty, ""},
            {"on-board UART", uart, ""},
    };
    // The case's own description goes with each failure, so the message names the row that broke.
    for (const auto &c : cases)
        EXPECT_EQ(boardIdentity(c.details), QString::fromUtf8(c.expected)) << c.what;
}

TEST(ChoosePortTest, ATitleThatIsListedWinsElseTheBoardsIdentity)
{
    // These two boards share vendor, product and serial number and differ only in socket, so their
    // serial-based identities collide.
    const PortDetails uno = usb("2341", "0043", "8573", "/usb1/1-2");
    const PortDetails clone = usb("1a86", "7523", "", "/usb1/1-3");
    const PortDetails fakeFtdiA = usb("0403", "6001", "A50285BI", "/usb1/1-4");
    const PortDetails fakeFtdiB = usb("0403", "6001", "A50285BI", "/usb1/1-5");
    // The same board seen through an extra-port link: its identity equals uno's, and the case
    // below expects it to count as the same board, not as a second match.
    PortDetails unoByLink = uno;
    unoByLink.linkTarget = "/dev/ttyACM1";
    const QString unoId = boardIdentity(uno);

    using Reason = PortChoice::Reason;
    const struct
    {
        const char *what;
        QString title;
        QString identity;
        QList<DetailedPort> ports;
        // A PortChoice holds the reason, the index into ports and the chosen title; the default
        // value means no choice, and an ambiguous match carries index -1 and no title.
        PortChoice expected;
        // The expected renamedText: it is non-empty only when the choice came by identity and a
        // remembered, different title is there to name.
        const char *status;
    } cases[] = {
            {"title listed, board elsewhere: the title wins",
             "ttyACM0",
             unoId,
             {{{"ttyUSB0", "/dev/ttyUSB0"}, clone},
              {{"ttyACM0", "/dev/ttyACM0"}, clone},
              {{"ttyACM1", "/dev/ttyACM1"}, uno}},
             {Reason::Title, 1, "ttyACM0"},
             ""},
            {"title gone, board renamed",
             "ttyACM0",
             unoId,
             {{{"ttyUSB0", "/dev/ttyUSB0"}, clone}, {{"ttyACM1", "/dev/ttyACM1"}, uno}},
             {Reason::Identity, 1, "ttyACM1"},
             "ttyACM0 is now ttyACM1"},
            {"title gone, board gone",
             "ttyACM0",
             unoId,
             {{{"ttyUSB0", "/dev/ttyUSB0"}, clone}},
             {},
             ""},
            {"no identity remembered", "ttyACM0", "", {{{"ttyACM1", "/dev/ttyACM1"}, uno}}, {}, ""},
            {"a port without identity never matches an empty one",
             "ttyV0",
             "",
             {{{"ttyV1", "/tmp/ttyV1"}, pseudoTerminal()}},
             {},
             ""},
            {"two boards share the serial number: no guess",
             "ttyUSB0",
             boardIdentity(fakeFtdiA),
             {{{"ttyUSB1", "/dev/ttyUSB1"}, fakeFtdiA}, {{"ttyUSB2", "/dev/ttyUSB2"}, fakeFtdiB}},
             {Reason::Ambiguous, -1, ""},
             ""},
            {"the device and an extra-port link to it are one board",
             "ttyACM0",
             unoId,
             {{{"ttyACM1", "/dev/ttyACM1"}, uno}, {{"uno", "/home/a/uno"}, unoByLink}},
             {Reason::Identity, 0, "ttyACM1"},
             "ttyACM0 is now ttyACM1"},
            {"a repeated title: the first",
             "ttyV0",
             "",
             {{{"ttyV0", "/a/ttyV0"}, clone}, {{"ttyV0", "/b/ttyV0"}, uno}},
             {Reason::Title, 0, "ttyV0"},
             ""},
            {"no title remembered",
             "",
             unoId,
             {{{"ttyACM3", "/dev/ttyACM3"}, uno}},
             {Reason::Identity, 0, "ttyACM3"},
             ""},
    };
    for (const auto &c : cases) {
        // The listed title is tried first; only when it is absent is the identity matched, and two
        // distinct boards with the same identity give Ambiguous rather than a guess.
        const PortChoice choice = choosePort(c.title, c.identity, c.ports);
        EXPECT_EQ(choice, c.expected) << c.what;
        // With no title remembered, an identity choice still gives an empty status, as the last
        // case shows.
        EXPECT_EQ(choice.renamedText(c.title), QString::fromUtf8(c.status)) << c.what;
    }
}

// --- End to end: a board renamed while the monitor runs --------------------------------------

dev_t deviceNumber(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_rdev : 0;
}

// The board's port vanishes and comes back under another name (pty links in a watched folder
// stand in for the device nodes); the recorded registry gives the pseudo-terminal a serial number.
TEST(ChoosePortEndToEndTest, ABoardThatComesBackUnderAnotherNameIsFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The monitor lists ttyV* links in the temporary folder as extra ports only while this
    // variable is set.
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(dir.filePath("ttyV*")));
    // The guard unsets the variable on every exit, including a failed ASSERT, so later tests do
    // not inherit the pattern.
    const auto unset = qScopeGuard([] { qunsetenv(ExtraPorts::environmentVariable); });
    PseudoTerminal board;
    PseudoTerminal bystander;
    ASSERT_TRUE(board.linkAs(dir.filePath("ttyV0")));
    // The bystander has no recorded details, so it has no identity and can never be taken for the
    // board.
    ASSERT_TRUE(bystander.linkAs(dir.filePath("ttyV5")));

    std::map<dev_t, DeviceRecord> recorded;
    DeviceRecord uno;
    uno.hasParent = true;
    uno.usbAttributes = {{"idVendor", "2341"}, {"idProduct", "0043"}, {"serial", "8573"}};
    uno.usbDevicePath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    // The record is keyed by the board terminal's device number, not by a name, so it is found
    // again after the link is renamed.
    recorded[deviceNumber(board.slavePath())] = uno;
    SystemPortDetails::Options options;
    // The lookup replaces the system's; any device missing from the map gets no record and so no
    // USB details.
    options.lookup = [&recorded](dev_t device) -> std::optional<DeviceRecord> {
        const auto found = recorded.find(device);
        return found == recorded.end() ? std::nullopt : std::optional(found->second);
    };
    SystemPortDetails details(options);

    SystemPortRegistry registry;
    PortEventGate gate;
    PortMonitor monitor(registry, gate, std::make_unique<LinuxPortWatch>());
    monitor.start();
    // What the session keeps when the port is chosen.
    const QString title = QStringLiteral("ttyV0");
    // The identity is taken while the board is still linked as ttyV0, as a session would store it
    // when the port is chosen.
    const QString identity = boardIdentity(details.details(dir.filePath(title)));
    ASSERT_EQ(identity, QStringLiteral("usb-serial:8573"));

    QStringList status;
    PortChoice lastChoice;
    // Each change the monitor reports recomputes the choice over the current ports; status gains
    // one entry per report, which is what the waits below count.
    QObject::connect(&monitor, &PortMonitor::portsChanged, &monitor, [&] {
        lastChoice = choosePort(title, identity, withDetails(monitor.ports(), details));
        status.append(lastChoice.renamedText(title));
    });

    // Removing the link should give exactly one report with only ttyV5 left.
    ASSERT_EQ(::unlink(QFile::encodeName(dir.filePath("ttyV0")).constData()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.size() == 1; }, eventCeilingMs));
    EXPECT_EQ(lastChoice, PortChoice{}) << "gone, and the bystander is another board";

    // The same terminal under a new name has the same device number and record, so its identity
    // matches.
    ASSERT_TRUE(board.linkAs(dir.filePath("ttyV3")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.size() == 2; }, eventCeilingMs));
    EXPECT_EQ(lastChoice.reason, PortChoice::Reason::Identity);
    EXPECT_EQ(lastChoice.title, QStringLiteral("ttyV3"));
    EXPECT_EQ(status.last(), QStringLiteral("ttyV0 is now ttyV3"));

    // The old name comes back on another device: the title wins again.
    ASSERT_TRUE(bystander.linkAs(dir.filePath("ttyV0")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return status.size() == 3; }, eventCeilingMs));
    EXPECT_EQ(lastChoice.reason, PortChoice::Reason::Title);
}

} // namespace
