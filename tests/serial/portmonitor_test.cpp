// The hot-plug monitor: driven by hand over the fake registry, and end to end over real
// pseudo-terminals whose links come and go in a watched temporary folder.
#include "fakeportregistry.h"
#include "pty.h"
#include "serial/extraportmatches.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/folderwatch.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Long enough for a hint to settle and be delivered on a loaded machine; used to show that no
// (further) event comes.
constexpr int quietMilliseconds = 300;
// A ceiling for an event that must come, generous for a busy machine: only reached when it never
// comes.
constexpr int eventTimeoutMilliseconds = 30000;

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
    static std::unique_ptr<LinuxPortWatch> watchSharing(std::shared_ptr<ExtraPortMatches> matches)
    {
        auto watch = std::make_unique<LinuxPortWatch>();
        watch->shareMatches(std::move(matches));
        return watch;
    }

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
    // Wired as the program wires them: the watch's walker matches, the registry reads.
    std::shared_ptr<ExtraPortMatches> m_matches = std::make_shared<ExtraPortMatches>();
    SystemPortRegistry m_registry{m_matches};
    PortEventGate m_gate;
    std::unique_ptr<LinuxPortWatch> m_ownWatch = watchSharing(m_matches);
    LinuxPortWatch &m_watch = *m_ownWatch;
    PortMonitor m_monitor{m_registry, m_gate, std::move(m_ownWatch)};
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

TEST_F(PortMonitorEndToEndTest, NoFolderIsWalkedOnTheMainThreadWhileTheWatchRuns)
{
    // Enough names in the watched folder that a walk is real work.
    for (int i = 0; i < 200; ++i) {
        QFile file(path(QStringLiteral("ttyVfile%1").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    link(path("ttyV0"));
    const quint64 before = ExtraPorts::foldersOpenedOnThisThread();
    m_monitor.start();
    EXPECT_EQ(m_monitor.ports().count(SerialPort{"ttyV0", path("ttyV0")}), 1);
    link(path("ttyV1"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV1"}, {}}));
    ASSERT_EQ(::unlink(QFile::encodeName(path("ttyV0")).constData()), 0);
    EXPECT_EQ(onlyEvent(), (PortChange{{}, {"ttyV0"}}));
    // A window opening now enumerates too.
    EXPECT_EQ(listPorts(m_registry).count(SerialPort{"ttyV1", path("ttyV1")}), 1);
    EXPECT_EQ(ExtraPorts::foldersOpenedOnThisThread(), before);

    // Once the watch stops, nothing it published is trusted: the registry walks for itself.
    m_monitor.stop();
    link(path("ttyV2"));
    EXPECT_EQ(listPorts(m_registry).count(SerialPort{"ttyV2", path("ttyV2")}), 1);
    EXPECT_GT(ExtraPorts::foldersOpenedOnThisThread(), before);
}

TEST(ExtraPortMatchesTest, AReaderWaitsForTheLookUnderWayAndOnlyForItsOwnPatterns)
{
    using namespace std::chrono_literals;
    const QStringList patterns{"/tmp/sim/ttyV*"};
    const QList<SerialPort> found{{"ttyV0", "/tmp/sim/ttyV0"}};
    ExtraPortMatches matches;
    // Nothing looked for yet: the reader matches for itself.
    EXPECT_EQ(matches.find(patterns, 0ms), std::nullopt);

    const quint64 ticket = matches.lookStarted(patterns);
    std::thread walker([&] {
        std::this_thread::sleep_for(50ms);
        matches.publish(ticket, found);
    });
    EXPECT_EQ(matches.find(patterns, 60000ms), found);
    walker.join();
    // Other patterns than the ones looked for are not answered.
    EXPECT_EQ(matches.find({"/dev/rfcomm*"}, 0ms), std::nullopt);

    // A look for new patterns drops what the old ones found, and a late answer of the old look
    // is not taken for the new one.
    const quint64 next = matches.lookStarted({"/dev/rfcomm*"});
    matches.publish(ticket, found);
    EXPECT_EQ(matches.find({"/dev/rfcomm*"}, 10ms), std::nullopt);
    matches.publish(next, {});
    EXPECT_EQ(matches.find({"/dev/rfcomm*"}, 0ms), QList<SerialPort>{});

    // Cleared while a reader waits: the reader is let go at once, with nothing.
    matches.lookStarted(patterns);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        matches.clear();
    });
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(matches.find(patterns, 120000ms), std::nullopt);
    EXPECT_LT(waited.elapsed(), 60000) << "the reader waited for its whole time";
    stopper.join();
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

// Only the pattern's own folder is watched for its entries once it exists; the folders above are
// watched for their entries while the way down is missing, and for being moved or removed.
TEST_F(PortMonitorEndToEndTest, AFolderTwoLevelsDownIsFollowedAsItIsMadeMovedAndRemoved)
{
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(path("a/b/ttyV*")));
    m_monitor.start();
    // The folders are looked at off the main thread, so the first watch comes a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_watch.watchedFolders().contains(m_dir.path()); },
                                eventTimeoutMilliseconds))
            << "waiting for a";

    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("a/b")));
    link(path("a/b/ttyV0"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV0"}, {}}));
    const QStringList watched = m_watch.watchedFolders();
    EXPECT_TRUE(watched.contains(path("a/b")));
    EXPECT_FALSE(watched.contains(path("a")));
    EXPECT_FALSE(watched.contains(m_dir.path()));

    // A folder above the pattern's folder moved away takes its ports along, and back brings them.
    ASSERT_TRUE(QDir(m_dir.path()).rename(QStringLiteral("a"), QStringLiteral("z")));
    EXPECT_EQ(onlyEvent(), (PortChange{{}, {"ttyV0"}}));
    ASSERT_TRUE(QDir(m_dir.path()).rename(QStringLiteral("z"), QStringLiteral("a")));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV0"}, {}}));

    // Both levels removed, then made again: the way down is waited for once more.
    ASSERT_TRUE(QDir(path("a")).removeRecursively());
    EXPECT_EQ(onlyEvent(), (PortChange{{}, {"ttyV0"}}));
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("a/b")));
    link(path("a/b/ttyV1"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV1"}, {}}));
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

// Files made in the folders above a pattern's folder cost no wake-up once that folder exists:
// each step makes its files, then one in the watched device folder whose event comes last, so the
// events read by then are all the step caused.
TEST(LinuxPortWatchTest, FoldersAboveAPresentPatternFolderCostNoWakeUp)
{
    QTemporaryDir devices;
    QTemporaryDir dir;
    ASSERT_TRUE(devices.isValid());
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("a")));
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(root + "/a/b/ttyV*"));
    const auto unset = qScopeGuard([] { qunsetenv(ExtraPorts::environmentVariable); });
    LinuxPortWatch::Options options;
    options.netlink = false;
    options.deviceFolder = devices.path();
    LinuxPortWatch watch(options);
    QSignalSpy triggered(&watch, &PortWatch::triggered);
    const auto touch = [](const QString &file) {
        QFile made(file);
        return made.open(QIODevice::WriteOnly);
    };
    int sentinels = 0;
    const auto eventsOf = [&](const QStringList &files) -> quint64 {
        const quint64 before = watch.folderEventsRead();
        for (const QString &file : files)
            EXPECT_TRUE(touch(file)) << qPrintable(file);
        triggered.clear();
        EXPECT_TRUE(touch(devices.filePath(QStringLiteral("sentinel%1").arg(++sentinels))));
        EXPECT_TRUE(triggered.wait(eventTimeoutMilliseconds));
        return watch.folderEventsRead() - before;
    };
    const auto sorted = [](QStringList folders) {
        folders.sort();
        return folders;
    };

    watch.start();
    // The folders are looked at off the main thread: the watch is complete once it says so.
    ASSERT_TRUE(triggered.wait(eventTimeoutMilliseconds));
    EXPECT_EQ(watch.watchedFolders(), sorted({devices.path(), root + "/a"}));
    EXPECT_EQ(eventsOf({root + "/a/notes.txt"}), 2u) << "read and dropped while b is missing";

    triggered.clear();
    ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("a/b")));
    ASSERT_TRUE(triggered.wait(eventTimeoutMilliseconds));
    EXPECT_EQ(watch.watchedFolders(), sorted({devices.path(), root + "/a/b"}));
    ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("a/c")));
    EXPECT_EQ(eventsOf({root + "/a/notes2.txt", root + "/notes.txt", root + "/a/c/notes.txt"}), 1u)
            << "only the device folder's own file";

    triggered.clear();
    ASSERT_TRUE(QDir(root).rename(QStringLiteral("a"), QStringLiteral("z")));
    ASSERT_TRUE(triggered.wait(eventTimeoutMilliseconds)) << "a moved away is seen";
    EXPECT_EQ(watch.watchedFolders(), sorted({devices.path(), root}));
    watch.stop();
}

// A burst of changes in a watched folder costs a few looks at the folders, not one per event:
// links made and removed while the event loop runs, as a simulator's churn arrives.
TEST_F(PortMonitorEndToEndTest, LooksThatFindNothingNewAskForNoEnumeration)
{
    // At start, and for names the pattern matches that are no ports: the snapshot of the first
    // enumeration stays current, so every window opened meanwhile shares it.
    link(path("ttyV0"));
    QSignalSpy triggered(&m_watch, &PortWatch::triggered);
    m_monitor.start();
    if (m_watch.deviceSource() == LinuxPortWatch::DeviceSource::DeviceFolder)
        GTEST_SKIP() << "no kernel or udev events here: the device folder's word is needed";
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(triggered.count(), 0);
    const std::optional<QList<SerialPort>> snapshot = m_monitor.currentPorts();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->count(SerialPort{"ttyV0", path("ttyV0")}), 1);

    QFile notes(path("ttyVnotes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    const quint64 looks = m_watch.folderLooks();
    QTest::qWait(quietMilliseconds);
    EXPECT_GT(m_watch.folderLooks(), looks);
    EXPECT_EQ(triggered.count(), 0);
    EXPECT_TRUE(m_monitor.currentPorts());

    link(path("ttyV1"));
    EXPECT_EQ(onlyEvent(), (PortChange{{"ttyV1"}, {}}));
}

TEST(LinuxPortWatchTest, ABurstOfChangesIsLookedAtOnceItSettles)
{
    QTemporaryDir devices;
    QTemporaryDir dir;
    ASSERT_TRUE(devices.isValid() && dir.isValid());
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(dir.path() + "/ttyV*"));
    const auto unset = qScopeGuard([] { qunsetenv(ExtraPorts::environmentVariable); });
    LinuxPortWatch::Options options;
    options.netlink = false;
    options.deviceFolder = devices.path();
    LinuxPortWatch watch(options);
    QSignalSpy triggered(&watch, &PortWatch::triggered);
    watch.start();
    ASSERT_TRUE(triggered.wait(eventTimeoutMilliseconds));
    QTest::qWait(quietMilliseconds);
    const quint64 looksBefore = watch.folderLooks();
    const quint64 eventsBefore = watch.folderEventsRead();
    triggered.clear();

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 1000; ++i) {
        const QByteArray link = QFile::encodeName(dir.filePath(QStringLiteral("ttyV%1").arg(i)));
        ASSERT_EQ(::symlink("/dev/null", link.constData()), 0);
        ASSERT_EQ(::unlink(link.constData()), 0);
        QCoreApplication::processEvents();
    }
    QTest::qWait(quietMilliseconds);
    const quint64 events = watch.folderEventsRead() - eventsBefore;
    const quint64 looks = watch.folderLooks() - looksBefore;
    // At most one update per interval, each a look, the look that confirms it and one more for
    // changes that came during a look: the looks follow the time the churn lasted, not the
    // events (one look or more per wake-up would be hundreds).
    const auto intervals = quint64(clock.elapsed() / LinuxPortWatch::coalesceMilliseconds + 2);
    EXPECT_GE(events, 1000u);
    EXPECT_LE(looks, 3 * intervals)
            << looks << " looks for " << events << " events in " << clock.elapsed() << " ms";
    EXPECT_LT(looks, events / 4);
    EXPECT_GE(triggered.count(), 1);
    EXPECT_LE(quint64(triggered.count()), intervals);
}

// A pattern beyond its bounds is not watched at all (it would take thousands of folders) and
// is named as refused; the patterns beside it are watched as before.
TEST(LinuxPortWatchTest, APatternBeyondItsBoundsIsNotWatched)
{
    QTemporaryDir devices;
    QTemporaryDir dir;
    ASSERT_TRUE(devices.isValid() && dir.isValid());
    const QByteArray patterns = "/*/*/*/*/*:" + QFile::encodeName(dir.path() + "/ttyV*");
    qputenv(ExtraPorts::environmentVariable, patterns);
    const auto unset = qScopeGuard([] { qunsetenv(ExtraPorts::environmentVariable); });
    LinuxPortWatch::Options options;
    options.netlink = false;
    options.deviceFolder = devices.path();
    LinuxPortWatch watch(options);
    QSignalSpy triggered(&watch, &PortWatch::triggered);
    watch.start();
    ASSERT_TRUE(triggered.wait(eventTimeoutMilliseconds));
    QStringList expected{devices.path(), dir.path()};
    expected.sort();
    EXPECT_EQ(watch.watchedFolders(), expected);
    EXPECT_EQ(watch.refusedPatterns(), QStringList{"/*/*/*/*/*"});
}

// A folder on the way is watched for its entries only while the folder below it got no watch,
// however that came (missing, gone between the look and the watch); a wildcard's folder, or one
// that a pattern names itself, stays watched. The kernel's masks must agree with the listing: a
// file made in every folder of the tree wakes the watch once for each folder listed.
TEST(FolderWatchTest, AFolderOnTheWayIsWatchedForItsEntriesOnlyWhileTheFolderBelowIsNot)
{
    using Entry = FolderWatch::Entry;
    struct Case
    {
        const char *what;
        QString made;
        QList<Entry> entries; // folders relative to the case's root, "" for the root
        QStringList watched;
    };
    const QList<Entry> way{{"", "a", true, true}, {"a", "b", true, true}, {"a/b", "tty*"}};
    const QList<Case> cases{
            {"the way is there", "a/b", way, {"a/b"}},
            {"the last folder is missing", "a", way, {"a"}},
            {"two folders are missing", "", way, {""}},
            {"a wildcard's folder",
             "a/b",
             {{"", "a*", true, false}, {"a", "b", true, true}, {"a/b", "tty*"}},
             {"", "a/b"}},
            {"a folder a pattern names itself",
             "a/b",
             {{"", "tty*"}, {"", "a", true, true}, {"a", "b", true, true}, {"a/b", "tty*"}},
             {"", "a/b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        QTemporaryDir probe;
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(probe.isValid());
        ASSERT_TRUE(c.made.isEmpty() || QDir(dir.path()).mkpath(c.made));
        const auto absolute = [&](const QString &folder) {
            return folder.isEmpty() ? dir.path() : dir.filePath(folder);
        };
        QList<Entry> entries{{probe.path(), QString()}};
        for (Entry entry : c.entries) {
            entry.folder = absolute(entry.folder);
            entries.append(entry);
        }
        QStringList expected{probe.path()};
        for (const QString &folder : c.watched)
            expected.append(absolute(folder));
        expected.sort();

        FolderWatch watch;
        ASSERT_TRUE(watch.isValid());
        QSignalSpy changed(&watch, &FolderWatch::changed);
        watch.setEntries(entries);
        EXPECT_EQ(watch.watchedFolders(), expected);

        for (const QString &folder : {QString(), QStringLiteral("a"), QStringLiteral("a/b")}) {
            QFile file(absolute(folder) + "/ttyZ");
            if (QFileInfo(absolute(folder)).isDir()) {
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            }
        }
        QFile sentinel(probe.filePath(QStringLiteral("sentinel")));
        ASSERT_TRUE(sentinel.open(QIODevice::WriteOnly));
        ASSERT_TRUE(changed.wait(eventTimeoutMilliseconds));
        EXPECT_EQ(watch.eventsRead(), static_cast<quint64>(expected.size()));
    }
}

TEST(ExtraPortFoldersTest, WatchesEveryFolderOnThePatternsWay)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("a1/dev")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("a2")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("b1/dev")));
    const QString root = dir.path();
    ASSERT_TRUE(QFile::link(root + "/b1", root + "/link"));
    const QList<FolderWatch::Entry> entries = extraPortFolders({root + "/a*/dev/tty*",
                                                                QStringLiteral("relative/tty*"),
                                                                root + "/missing/tty*",
                                                                root + "/link/dev/tty*"});
    // Every level leading to a match, the leaf folders with the last component. A plain name's
    // folder is needed only until the folder below is watched; a wildcard's always.
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root, "a*", true, false}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/a1", "dev", true, true}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/a2", "dev", true, true}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/a1/dev", "tty*", false}));
    EXPECT_FALSE(entries.contains(FolderWatch::Entry{root + "/b1/dev", "tty*", false}));
    // A missing folder is waited for in its parent.
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root, "missing", true, true}));
    // A link may be pointed elsewhere at any time: its folder stays watched for it.
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root, "link", true, false}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/link", "dev", true, true}));
    EXPECT_TRUE(entries.contains(FolderWatch::Entry{root + "/link/dev", "tty*", false}));
    for (const FolderWatch::Entry &entry : entries)
        EXPECT_FALSE(entry.folder.contains(QLatin1String("relative")));
}

} // namespace
