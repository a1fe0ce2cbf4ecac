// The 1200-baud touch against real pseudo-terminals, and the wait for the bootloader's port: its
// choice among new ports over recorded details, and end to end with links appearing in a watched
// folder after the touch.
#include "pty.h"
#include "serial/bootloaderportwait.h"
#include "serial/bootloadertouch.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A ceiling for what must come, generous for a busy machine: only reached when it never comes.
constexpr int eventTimeoutMilliseconds = 30000;
// The bound of a wait that is to end otherwise: never reached within a test.
constexpr int unboundedMilliseconds = 600000;

// How many descriptors of this process are open on path.
int descriptorsOn(const QString &path)
{
    // Each entry in /proc/self/fd is a link to what the descriptor has open; the path must be
    // given as that target, such as the slave path rather than a link to it.
    int count = 0;
    const QFileInfoList entries = QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.symLinkTarget() == path)
            ++count;
    }
    return count;
}

TEST(BootloaderTouchTest, SetsTwelveHundredBitsPerSecondAndClosesThePort)
{
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.isOpen());
    QTemporaryDir dir;
    ASSERT_TRUE(terminal.linkAs(dir.filePath("ttyV0")));
    // The master's settings are read because the test holds no descriptor on the slave.
    termios before = {};
    ASSERT_EQ(::tcgetattr(terminal.masterFd(), &before), 0);
    // The speed must differ from 1200 beforehand, or the check after the touch would prove
    // nothing.
    ASSERT_NE(::cfgetospeed(&before), speed_t(B1200));

    const TouchResult result = touchAt1200(dir.filePath("ttyV0"));
    EXPECT_TRUE(result.ok) << result.informative.toStdString();
    // The touch still succeeds although the line cannot be dropped on a pseudo-terminal.
    EXPECT_FALSE(result.dtrDropped) << "a pseudo-terminal has no modem lines";

    // The master reads the slave's settings, which outlive the slave's descriptor.
    termios after = {};
    ASSERT_EQ(::tcgetattr(terminal.masterFd(), &after), 0);
    EXPECT_EQ(::cfgetospeed(&after), speed_t(B1200));
    EXPECT_EQ(::cfgetispeed(&after), speed_t(B1200));
    // The master sees the hang-up of the slave's last close, and nothing of ours is left on it.
    pollfd master{terminal.masterFd(), POLLIN, 0};
    // Up to one second for the master to become ready; exactly one descriptor is expected.
    ASSERT_EQ(::poll(&master, 1, 1000), 1);
    EXPECT_TRUE(master.revents & POLLHUP);
    // Zero descriptors left on the slave shows the touch closed every one it opened.
    EXPECT_EQ(descriptorsOn(terminal.slavePath()), 0);
}

// A missing file fails when it is opened; a regular file and /dev/null open but fail when the line
// settings are read. In every case the message is fixed, the informative text begins with the
// failing step and names the path, and no descriptor is left behind.
TEST(BootloaderTouchTest, FailuresAreReportedAndLeaveNothingOpen)
{
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const struct
    {
        QString path;
        const char *step;
    } cases[] = {
            {dir.filePath("absent"), "Opening"},
            {dir.filePath("plain"), "Reading the line settings"},
            {QStringLiteral("/dev/null"), "Reading the line settings"},
    };
    for (const auto &c : cases) {
        const int openBefore = descriptorsOn(c.path); // the test runner may hold /dev/null
        const TouchResult result = touchAt1200(c.path);
        EXPECT_FALSE(result.ok) << c.path.toStdString();
        EXPECT_EQ(result.message,
                  QStringLiteral("The board could not be reset into its bootloader."));
        EXPECT_TRUE(result.informative.startsWith(QLatin1String(c.step)))
                << result.informative.toStdString();
        EXPECT_TRUE(result.informative.contains(c.path)) << result.informative.toStdString();
        // Compared with the count before the touch, so descriptors held elsewhere in the process
        // on /dev/null do not fail the check.
        EXPECT_EQ(descriptorsOn(c.path), openBefore) << c.path.toStdString();
    }
}

// --- The choice among new ports, over recorded details ----------------------------------------

class RecordedDetails : public PortDetailsSource
{
public:
    // Tests add entries between updates; a path with no entry gives default-constructed details
    // from QHash::value.
    QHash<QString, PortDetails> byPath;
    PortDetails details(const QString &path) override { return byPath.value(path); }
};

// The vendor is fixed, so the cases differ only in product, serial number and socket.
PortDetails usb(const QString &product, const QString &serial, const QString &where)
{
    PortDetails details;
    details.kind = PortDetails::Kind::UsbDevice;
    details.vendorId = "2341";
    details.productId = product;
    details.serial = serial;
    details.usbPath = where;
    return details;
}

// Every case starts with ttyACM0 as the board and ttyUSB0 and ttyACM0 listed before the touch,
// then applies its steps. The expectations show the order: a matching serial number first, then
// the board's socket, and only when the board has no USB identity the single new port.
TEST(BootloaderPortWaitTest, PicksByIdentityThenSocketThenTheOnlyNewPort)
{
    const SerialPort leonardo{"ttyACM0", "/dev/ttyACM0"};
    const SerialPort other{"ttyUSB0", "/dev/ttyUSB0"};
    const SerialPort acm1{"ttyACM1", "/dev/ttyACM1"};
    const SerialPort acm2{"ttyACM2", "/dev/ttyACM2"};
    const SerialPort link{"ttyV1", "/tmp/ttyV1"};
    const QString socket = "/usb1/1-2";
    PortDetails pty;
    pty.kind = PortDetails::Kind::PseudoTerminal;

    using Outcome = BootloaderPortResult::Outcome;
    struct Step
    {
        QList<SerialPort> ports;
        QHash<QString, PortDetails> details; // changes to the recorded details first
    };
    const struct
    {
        const char *what;
        // The product id here differs from the one the found port reports (8036 against 0036), so
        // the match cannot rest on the product.
        PortDetails board; // the details of ttyACM0 before the touch
        std::vector<Step> steps;
        // An empty value means no port is picked and the wait is still running after the event
        // loop has run.
        std::optional<SerialPort> found; // none: still waiting
    } cases[] = {
            {"the same serial number under a new name",
             usb("8036", "S1", socket),
             {{{other}, {}},
              {{other, acm2, acm1},
               {{acm2.path, usb("0001", "X", "/usb1/1-7")},
                {acm1.path, usb("0036", "S1", socket)}}}},
             acm1},
            {"no serial: the bootloader in the board's socket wins over a new device elsewhere",
             usb("8036", "", socket),
             {{{other, acm2, acm1},
               {{acm2.path, usb("0001", "", "/usb1/1-7")}, {acm1.path, usb("0036", "", socket)}}}},
             acm1},
            {"the board's name comes back after vanishing",
             usb("8036", "", socket),
             {{{other}, {}}, {{other, leonardo}, {{leonardo.path, usb("0036", "", socket)}}}},
             leonardo},
            {"the board's name now carries another identity, in one step",
             usb("8036", "S1", socket),
             {{{other, leonardo}, {{leonardo.path, usb("0036", "S2", "/usb1/1-2")}}}},
             leonardo},
            {"a new device in another socket is not the bootloader",
             usb("8036", "", socket),
             {{{other, acm2}, {{acm2.path, usb("0001", "", "/usb1/1-7")}}}},
             std::nullopt},
            {"without USB identity, the one new port",
             pty,
             {{{other, link}, {{link.path, pty}}}},
             link},
            {"two new ports and nothing names the board: no guess",
             pty,
             {{{other, link, acm2}, {{link.path, pty}, {acm2.path, usb("0001", "", "/usb1/1-7")}}}},
             std::nullopt},
            {"nothing changes", usb("8036", "S1", socket), {{{other, leonardo}, {}}}, std::nullopt},
    };
    for (const auto &c : cases) {
        RecordedDetails details;
        details.byPath = {{leonardo.path, c.board}, {other.path, usb("6001", "F1", "/usb1/1-9")}};
        BootloaderPortWait wait(details);
        QSignalSpy spy(&wait, &BootloaderPortWait::finished);
        // The second argument is the list before the touch; new ports are judged against it.
        wait.start(leonardo, {other, leonardo}, unboundedMilliseconds);
        for (const Step &step : c.steps) {
            // Details are inserted before the update, so the wait sees them when it asks about the
            // new ports.
            details.byPath.insert(step.details);
            wait.update(step.ports);
        }
        // update never emits finished directly; the result is queued and only the event loop
        // delivers it.
        EXPECT_EQ(spy.count(), 0) << c.what << ": the result comes from the event loop";
        QTest::qWait(0);
        // Both calls let the queued result, if any, arrive before the checks.
        QCoreApplication::processEvents();
        if (!c.found) {
            EXPECT_TRUE(wait.isWaiting()) << c.what;
            EXPECT_EQ(spy.count(), 0) << c.what;
            continue;
        }
        ASSERT_EQ(spy.count(), 1) << c.what;
        const auto result = spy.at(0).at(0).value<BootloaderPortResult>();
        EXPECT_EQ(result, (BootloaderPortResult{Outcome::Found, *c.found})) << c.what;
        EXPECT_FALSE(wait.isWaiting()) << c.what;
    }
}

// A 50 ms bound ends in TimedOut with the board's own port. Cancelling twice and then offering a
// new port still gives one Cancelled result. A cancel followed by a restart drops the queued
// Cancelled, and only the new wait's TimedOut arrives.
TEST(BootloaderPortWaitTest, TimeOutAndCancelGiveTheBoardsOwnPortOnceAndARestartDropsTheOld)
{
    RecordedDetails details;
    const SerialPort board{"ttyACM0", "/dev/ttyACM0"};
    BootloaderPortWait wait(details);
    QSignalSpy spy(&wait, &BootloaderPortWait::finished);
    using Outcome = BootloaderPortResult::Outcome;

    wait.start(board, {board}, 50);
    ASSERT_TRUE(spy.wait(eventTimeoutMilliseconds));
    EXPECT_EQ(spy.at(0).at(0).value<BootloaderPortResult>(),
              (BootloaderPortResult{Outcome::TimedOut, board}));

    wait.start(board, {board}, unboundedMilliseconds);
    wait.cancel();
    wait.cancel();
    // The wait is cancelled, so this update must not turn into a Found result.
    wait.update({board, {"ttyACM1", "/dev/ttyACM1"}});
    ASSERT_TRUE(spy.wait(eventTimeoutMilliseconds));
    // The extra 100 ms gives any duplicate result time to arrive before the count is checked.
    QTest::qWait(100);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).value<BootloaderPortResult>(),
              (BootloaderPortResult{Outcome::Cancelled, board}));

    // A result still on its way when the wait is started again is not delivered.
    wait.start(board, {board}, unboundedMilliseconds);
    wait.cancel();
    wait.start(board, {board}, 50);
    ASSERT_TRUE(spy.wait(eventTimeoutMilliseconds));
    QTest::qWait(100);
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.at(2).at(0).value<BootloaderPortResult>().outcome, Outcome::TimedOut);
}

// --- End to end: touch, then the bootloader's link appears in a watched folder ----------------

class BootloaderEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The variable must be set before the monitor starts, so the watched folders include the
        // temporary one.
        qputenv(ExtraPorts::environmentVariable, QFile::encodeName(m_dir.filePath("ttyV*")));
        // The board is linked before start, so it is in the monitor's first list of ports.
        ASSERT_TRUE(m_board.linkAs(m_dir.filePath("ttyV0")));
        // follow is called after start; the wait then gets the monitor's later lists of ports.
        m_monitor.start();
        m_wait.follow(m_monitor);
    }

    void TearDown() override
    {
        // The monitor is stopped before the variable is unset, while the pattern it was started
        // with still holds.
        m_monitor.stop();
        qunsetenv(ExtraPorts::environmentVariable);
    }

    BootloaderPortResult result()
    {
        // On timeout a sentinel is returned whose name "no result" matches no expected port, so
        // the EXPECT in the test fails with a readable value.
        if (!m_spy.wait(eventTimeoutMilliseconds))
            return {BootloaderPortResult::Outcome::Cancelled, {"no result", {}}};
        return m_spy.at(0).at(0).value<BootloaderPortResult>();
    }

    QTemporaryDir m_dir;
    PseudoTerminal m_board;
    SystemPortRegistry m_registry;
    PortEventGate m_gate;
    // Members are built in declaration order: the monitor needs the registry and the gate above
    // it, the wait needs the details, and the spy needs the wait.
    PortMonitor m_monitor{m_registry, m_gate, std::make_unique<LinuxPortWatch>()};
    SystemPortDetails m_details;
    BootloaderPortWait m_wait{m_details};
    QSignalSpy m_spy{&m_wait, &BootloaderPortWait::finished};
};

TEST_F(BootloaderEndToEndTest, TheBootloadersLinkThatAppearsAfterTheTouchIsPicked)
{
    const SerialPort board{"ttyV0", m_dir.filePath("ttyV0")};
    // The monitor's current ports are the baseline that new ports are compared with.
    m_wait.start(board, m_monitor.ports(), unboundedMilliseconds);
    ASSERT_TRUE(touchAt1200(board.path).ok);
    // The board leaves, and its bootloader comes up on another pseudo-terminal under another name.
    ASSERT_EQ(::unlink(QFile::encodeName(board.path).constData()), 0);
    PseudoTerminal bootloader;
    // The new terminal has no USB details, so it is picked as the only new port.
    ASSERT_TRUE(bootloader.linkAs(m_dir.filePath("ttyV1")));
    EXPECT_EQ(result(),
              (BootloaderPortResult{BootloaderPortResult::Outcome::Found,
                                    {"ttyV1", m_dir.filePath("ttyV1")}}));
}

TEST_F(BootloaderEndToEndTest, WithoutANewPortTheBoardsOwnPortIsUsedAfterTheBound)
{
    const SerialPort board{"ttyV0", m_dir.filePath("ttyV0")};
    // The board stays linked and no port appears, so the 400 ms bound ends the wait with the
    // board's own port.
    m_wait.start(board, m_monitor.ports(), 400);
    ASSERT_TRUE(touchAt1200(board.path).ok);
    EXPECT_EQ(result(), (BootloaderPortResult{BootloaderPortResult::Outcome::TimedOut, board}));
}

} // namespace
