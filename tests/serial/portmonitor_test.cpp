// The hot-plug monitor: driven by hand over the fake registry, and end to end over real
// pseudo-terminals whose links come and go in a watched temporary folder.
#include "fakeportregistry.h"
#include "pty.h"
#include "serial/extraports.h"
#include "serial/systemportregistry.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// Long enough for a hint to settle and be delivered on a loaded machine; used to show that no
// (further) event comes.
constexpr int quietMilliseconds = 300;
constexpr int eventTimeoutMilliseconds = 5000;

PortChange changeOf(const QSignalSpy &spy, qsizetype index)
{
    return spy.at(index).at(0).value<PortChange>();
}

// --- The monitor over the fake registry ---------------------------------------------------

class PortMonitorTest : public ::testing::Test
{
protected:
    PortMonitorTest() { m_registry.setPorts({{"ttyUSB0", "/dev/ttyUSB0"}}); }

    FakePortRegistry m_registry;
    PortEventGate m_gate;
    PortMonitor m_monitor{m_registry, m_gate, nullptr};
    QSignalSpy m_spy{&m_monitor, &PortMonitor::portsChanged};
};

TEST_F(PortMonitorTest, PortsPresentAtStartAreNotReportedAndNoChangeGivesNoEvent)
{
    m_monitor.start();
    m_monitor.trigger();
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(m_spy.count(), 0);
    EXPECT_EQ(m_registry.calls(), 2) << "the baseline, then the trigger's enumeration";
}

TEST_F(PortMonitorTest, ABurstOfTriggersGivesOneEnumerationAndOneEventWithEveryName)
{
    m_monitor.start();
    m_registry.setPorts({{"ttyUSB0", "/dev/ttyUSB0"},
                         {"ttyUSB1", "/dev/ttyUSB1"},
                         {"ttyUSB2", "/dev/ttyUSB2"}});
    for (int i = 0; i < 5; ++i)
        m_monitor.trigger();
    ASSERT_TRUE(m_spy.wait(eventTimeoutMilliseconds));
    QTest::qWait(quietMilliseconds);
    ASSERT_EQ(m_spy.count(), 1);
    EXPECT_EQ(changeOf(m_spy, 0), (PortChange{{"ttyUSB1", "ttyUSB2"}, {}}));
    EXPECT_EQ(m_registry.calls(), 2);

    m_registry.setPorts({{"ttyUSB2", "/dev/ttyUSB2"}});
    m_monitor.trigger();
    ASSERT_TRUE(m_spy.wait(eventTimeoutMilliseconds));
    EXPECT_EQ(changeOf(m_spy, 1), (PortChange{{}, {"ttyUSB0", "ttyUSB1"}}));
}

TEST_F(PortMonitorTest, StopTwiceIsHarmlessDropsAPendingEventAndARestartTakesANewBaseline)
{
    m_monitor.start();
    m_monitor.start();
    EXPECT_EQ(m_registry.calls(), 1) << "a second start does nothing";
    m_registry.setPorts({});
    m_monitor.trigger();
    m_monitor.stop();
    m_monitor.stop();
    EXPECT_FALSE(m_monitor.isRunning());
    m_monitor.trigger();
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(m_spy.count(), 0);

    m_monitor.start(); // the baseline is now empty
    m_registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}});
    m_monitor.trigger();
    ASSERT_TRUE(m_spy.wait(eventTimeoutMilliseconds));
    EXPECT_EQ(changeOf(m_spy, 0), (PortChange{{"ttyACM0"}, {}}));
}

TEST_F(PortMonitorTest, AnEventWaitsForTheLastHoldAndLaterTriggersJoinIt)
{
    m_monitor.start();
    auto outer = std::make_unique<PortEventGate::Hold>(m_gate);
    auto inner = std::make_unique<PortEventGate::Hold>(m_gate);
    m_registry.setPorts({{"ttyUSB0", "/dev/ttyUSB0"}, {"ttyUSB1", "/dev/ttyUSB1"}});
    m_monitor.trigger();
    QTest::qWait(quietMilliseconds);
    m_registry.setPorts({{"ttyUSB1", "/dev/ttyUSB1"}, {"ttyACM0", "/dev/ttyACM0"}});
    m_monitor.trigger();
    QTest::qWait(quietMilliseconds);
    inner.reset();
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(m_spy.count(), 0) << "one hold is still there";
    outer.reset();
    ASSERT_TRUE(m_spy.wait(eventTimeoutMilliseconds));
    QTest::qWait(quietMilliseconds);
    ASSERT_EQ(m_spy.count(), 1);
    EXPECT_EQ(changeOf(m_spy, 0), (PortChange{{"ttyUSB1", "ttyACM0"}, {"ttyUSB0"}}));
}

// A handler that opens a nested event loop, as a modal alert does: an event that comes meanwhile
// is handled after the handler returns, not inside it.
TEST_F(PortMonitorTest, EventsNeverNestInsideAHandlersEventLoop)
{
    QStringList log;
    int depth = 0;
    QObject::connect(&m_monitor,
                     &PortMonitor::portsChanged,
                     &m_monitor,
                     [&](const PortChange &change) {
                         ++depth;
                         log.append(QStringLiteral("begin %1 depth %2")
                                            .arg(change.added.join(','), QString::number(depth)));
                         if (log.size() == 1) {
                             m_registry.setPorts({{"ttyUSB0", "/dev/ttyUSB0"},
                                                  {"ttyUSB1", "/dev/ttyUSB1"},
                                                  {"ttyUSB2", "/dev/ttyUSB2"}});
                             m_monitor.trigger();
                             QEventLoop alert;
                             QTimer::singleShot(quietMilliseconds, &alert, &QEventLoop::quit);
                             alert.exec();
                         }
                         log.append(QStringLiteral("end %1").arg(change.added.join(',')));
                         --depth;
                     });
    m_monitor.start();
    m_registry.setPorts({{"ttyUSB0", "/dev/ttyUSB0"}, {"ttyUSB1", "/dev/ttyUSB1"}});
    m_monitor.trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() == 4; }, eventTimeoutMilliseconds));
    const QStringList expected{"begin ttyUSB1 depth 1",
                               "end ttyUSB1",
                               "begin ttyUSB2 depth 1",
                               "end ttyUSB2"};
    EXPECT_EQ(log, expected);
}

TEST(PortEventGateTest, UnbalancedReleaseDoesNotOpenTheGateUnderAnotherHolder)
{
    PortEventGate gate;
    QSignalSpy opened(&gate, &PortEventGate::opened);
    gate.release();
    gate.hold();
    gate.hold();
    gate.release();
    EXPECT_TRUE(gate.isHeld());
    EXPECT_EQ(opened.count(), 0);
    gate.release();
    EXPECT_FALSE(gate.isHeld());
    EXPECT_EQ(opened.count(), 1);
    gate.release();
    EXPECT_FALSE(gate.isHeld());
}

TEST(ComparePortsTest, MatchesPortsOneForOneByNameAndPath)
{
    struct Case
    {
        const char *what;
        QList<SerialPort> before;
        QList<SerialPort> after;
        PortChange expected;
    };
    const SerialPort a{"ttyUSB0", "/dev/ttyUSB0"};
    const SerialPort b{"ttyUSB1", "/dev/ttyUSB1"};
    const SerialPort sameNameElsewhere{"ttyUSB0", "/tmp/ttyUSB0"};
    const QList<Case> cases{
            {"unchanged in another order", {a, b}, {b, a}, {}},
            {"one added, one removed", {a}, {b}, {{"ttyUSB1"}, {"ttyUSB0"}}},
            {"a second port with the same name", {a}, {a, sameNameElsewhere}, {{"ttyUSB0"}, {}}},
            {"the same name at another path", {a}, {sameNameElsewhere}, {{"ttyUSB0"}, {"ttyUSB0"}}},
            {"a listed twice loses one", {a, a, b}, {a, b}, {{}, {"ttyUSB0"}}},
            {"everything vanishes", {a, b}, {}, {{}, {"ttyUSB0", "ttyUSB1"}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(comparePorts(c.before, c.after), c.expected) << c.what;
}

// --- End to end: the Linux watch, the system registry, real pseudo-terminals ----------------

class PortMonitorEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        qputenv(ExtraPorts::environmentVariable, QFile::encodeName(path("ttyV*")));
    }

    void TearDown() override
    {
        m_monitor.stop();
        QSettings().remove(ExtraPorts::settingsKey);
        qunsetenv(ExtraPorts::environmentVariable);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    PseudoTerminal &newTerminal()
    {
        m_terminals.push_back(std::make_unique<PseudoTerminal>());
        return *m_terminals.back();
    }

    void link(const QString &linkPath)
    {
        PseudoTerminal &terminal = newTerminal();
        ASSERT_TRUE(terminal.isOpen());
        ASSERT_TRUE(terminal.linkAs(linkPath));
    }

    // Waits for one event and makes sure no second one follows.
    PortChange onlyEvent()
    {
        const qsizetype before = m_spy.count();
        if (!QTest::qWaitFor([&] { return m_spy.count() > before; }, eventTimeoutMilliseconds))
            return {{"no event"}, {}};
        QTest::qWait(quietMilliseconds);
        if (m_spy.count() != before + 1)
            return {{"more than one event"}, {}};
        return changeOf(m_spy, before);
    }

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<PseudoTerminal>> m_terminals;
    SystemPortRegistry m_registry;
    PortEventGate m_gate;
    PortMonitor m_monitor{m_registry, m_gate, std::make_unique<LinuxPortWatch>()};
    QSignalSpy m_spy{&m_monitor, &PortMonitor::portsChanged};
};

TEST_F(PortMonitorEndToEndTest, LinksComingAndGoingAreEventsAndPortsPresentAtStartAreNot)
{
    link(path("ttyV0"));
    m_monitor.start();
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(m_spy.count(), 0);

    link(path("ttyV1"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV1"}, {}}));

    // Two ports at once: one event with both names.
    link(path("ttyV2"));
    link(path("ttyV3"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV2", "ttyV3"}, {}}));

    ASSERT_EQ(::unlink(QFile::encodeName(path("ttyV0")).constData()), 0);
    EXPECT_EQ(onlyEvent(), (PortChange{{}, {"ttyV0"}}));

    // Files that the patterns do not name wake nothing up.
    const qsizetype events = m_spy.count();
    QFile unrelated(path("notes.txt"));
    ASSERT_TRUE(unrelated.open(QIODevice::WriteOnly));
    link(path("cuaX"));
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(m_spy.count(), events);
}

TEST_F(PortMonitorEndToEndTest, APseudoTerminalClosedBehindItsLinkIsARemoval)
{
    m_monitor.start();
    link(path("ttyV7"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV7"}, {}}));
    m_terminals.clear(); // the simulator exits and leaves its link behind
    EXPECT_EQ(onlyEvent(), (PortChange{{}, {"ttyV7"}}));
}

TEST_F(PortMonitorEndToEndTest, AFolderOfAPatternCreatedAfterStartIsWatched)
{
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(path("sim/ttyS*")));
    m_monitor.start();
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("sim")));
    QTest::qWait(quietMilliseconds);
    link(path("sim/ttyS0"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyS0"}, {}}));
}

TEST_F(PortMonitorEndToEndTest, EditedPatternsTakeEffectAtOnce)
{
    qunsetenv(ExtraPorts::environmentVariable);
    link(path("ttyV0"));
    m_monitor.start();
    QSettings().setValue(ExtraPorts::settingsKey, QStringList{path("ttyV*")});
    m_monitor.reloadPatterns();
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV0"}, {}})) << "a port the new pattern names";
    link(path("ttyV1"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV1"}, {}})) << "the new pattern's folder is watched";
}

TEST_F(PortMonitorEndToEndTest, AnEventWhileTheGateIsHeldComesAfterItsRelease)
{
    m_monitor.start();
    auto alert = std::make_unique<PortEventGate::Hold>(m_gate);
    link(path("ttyV0"));
    QTest::qWait(quietMilliseconds);
    link(path("ttyV1"));
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(m_spy.count(), 0);
    alert.reset();
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV0", "ttyV1"}, {}}));
}

// Where the netlink sources are refused, a watch on the device folder gives the hints.
TEST(LinuxPortWatchTest, WithoutNetlinkTheDeviceFolderIsWatched)
{
    QTemporaryDir devices;
    ASSERT_TRUE(devices.isValid());
    LinuxPortWatch::Options options;
    options.netlink = false;
    options.deviceFolder = devices.path();
    auto watch = std::make_unique<LinuxPortWatch>(options);
    LinuxPortWatch &linuxWatch = *watch;
    FakePortRegistry registry;
    PortEventGate gate;
    PortMonitor monitor(registry, gate, std::move(watch));
    QSignalSpy spy(&monitor, &PortMonitor::portsChanged);
    monitor.start();
    EXPECT_EQ(linuxWatch.deviceSource(), LinuxPortWatch::DeviceSource::DeviceFolder);
    EXPECT_TRUE(linuxWatch.watchedFolders().contains(devices.path()));

    registry.setPorts({{"ttyUSB0", "/dev/ttyUSB0"}});
    QFile node(devices.filePath("ttyUSB0"));
    ASSERT_TRUE(node.open(QIODevice::WriteOnly));
    ASSERT_TRUE(spy.wait(eventTimeoutMilliseconds));
    EXPECT_EQ(changeOf(spy, 0), (PortChange{{"ttyUSB0"}, {}}));
}

// This machine's own choice: udev's events where its daemon runs, else the kernel's (and /dev).
TEST(LinuxPortWatchTest, ChoosesTheUdevDaemonOnlyWhereOneRuns)
{
    LinuxPortWatch watch;
    watch.start();
    const bool daemonRuns = ::access("/run/udev/control", F_OK) == 0;
    if (daemonRuns) {
        EXPECT_EQ(watch.deviceSource(), LinuxPortWatch::DeviceSource::UdevDaemon);
    } else {
        EXPECT_NE(watch.deviceSource(), LinuxPortWatch::DeviceSource::UdevDaemon);
        EXPECT_NE(watch.deviceSource(), LinuxPortWatch::DeviceSource::None);
        EXPECT_TRUE(watch.watchedFolders().contains(QStringLiteral("/dev")));
    }
    watch.stop();
    watch.stop();
    EXPECT_EQ(watch.deviceSource(), LinuxPortWatch::DeviceSource::None);
}

TEST(ExtraPortFoldersTest, WatchesEveryFolderOnThePatternsWay)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("a1/dev")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("a2")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("b1/dev")));
    const QString root = dir.path();
    const QList<FolderWatch::Entry> entries = extraPortFolders(
            {root + "/a*/dev/tty*", QStringLiteral("relative/tty*"), root + "/missing/tty*"});
    // Every level leading to a match, the leaf folders with the last component.
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root, "a*", true}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/a1", "dev", true}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/a2", "dev", true}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/a1/dev", "tty*", false}));
    EXPECT_FALSE(entries.contains(FolderWatch::Entry{root + "/b1/dev", "tty*", false}));
    // A missing folder is waited for in its parent.
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root, "missing", true}));
    for (const FolderWatch::Entry &entry : entries)
        EXPECT_FALSE(entry.folder.contains(QLatin1String("relative")));
}

} // namespace
