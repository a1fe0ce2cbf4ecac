// Port hot-plug through the application: pseudo-terminal links appearing and vanishing in a
// watched temporary folder while session windows are open, with scripted dialogs recording the
// alerts and the port list window recording the blocks.
#include "pty.h"
#include "sessionfixture.h"
#include "ui_mainwindow.h"
#include "ui_sessionwindow.h"

#include "app/applicationcontroller.h"
#include "platform/popup.h"
#include "serial/extraportmatches.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/systemportregistry.h"
#include "session/eventlooppause.h"
#include "session/runfeedbackview.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Long enough for a hint to settle and be delivered on a loaded machine; used to show that
// nothing (further) happens.
constexpr int quietMilliseconds = 300;

const QString serialGone = QStringLiteral("Selected serial Port disappeared.");
const QString terminalGone = QStringLiteral("Selected terminal Port disappeared.");

QString block(const QString &kind, const QString &name)
{
    return QStringLiteral("--------------\n%1 : %2\n--------------\n").arg(kind, name);
}

QStringList items(const QComboBox *menu)
{
    QStringList all;
    for (int i = 0; i < menu->count(); ++i)
        all << menu->itemText(i);
    return all;
}

QString selected(const QComboBox *menu)
{
    return PopUp::selectedTitle(menu).value_or(QStringLiteral("<none>"));
}

// The system registry, counting its enumerations and those made while port events are held (an
// event being handled), and keeping the names each one listed.
class CountingRegistry : public PortRegistry
{
public:
    explicit CountingRegistry(std::shared_ptr<const ExtraPortMatches> matches)
        : m_system(std::move(matches))
    {}
    QList<SerialPort> enumerate() override
    {
        if (m_gate && m_gate->isHeld())
            ++m_callsWhileHeld;
        QList<SerialPort> ports = m_system.enumerate();
        QStringList names;
        for (const SerialPort &port : std::as_const(ports))
            names << port.name;
        m_listed << names;
        return ports;
    }
    void watchGate(const PortEventGate *gate) { m_gate = gate; }
    int calls() const { return int(m_listed.size()); }
    int callsWhileHeld() const { return m_callsWhileHeld; }
    // The number of the first enumeration that listed the port, counted from 0; -1 if none did.
    int firstListing(const QString &name) const
    {
        for (qsizetype i = 0; i < m_listed.size(); ++i) {
            if (m_listed.at(i).contains(name))
                return int(i);
        }
        return -1;
    }

private:
    SystemPortRegistry m_system;
    const PortEventGate *m_gate = nullptr;
    QList<QStringList> m_listed;
    int m_callsWhileHeld = 0;
};

// Scripted dialogs that can act while an alert is open, as a user's desktop goes on meanwhile.
class BusyDialogs : public ScriptedDialogs
{
public:
    void alert(const QString &message, const QString &informative) override
    {
        ScriptedDialogs::alert(message, informative);
        if (whileOpen)
            whileOpen(message);
    }
    std::function<void(const QString &)> whileOpen;
};

class HotPlugTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().clear();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_devices.isValid());
        qputenv(ExtraPorts::environmentVariable, QFile::encodeName(path("ttyV*")));
        // Ports of the machine itself come first in every list.
        for (const SerialPort &port : SystemPortRegistry().enumerate())
            m_system << port.name;
    }
    void TearDown() override
    {
        registry.watchGate(nullptr);
        m_app.reset();
        QSettings().clear();
        qunsetenv(ExtraPorts::environmentVariable);
    }

    // The application as main() makes it, its device folder an empty one of the test's, so
    // that only the links of the test are hints.
    void startApp()
    {
        LinuxPortWatch::Options options;
        options.netlink = false;
        options.deviceFolder = m_devices.path();
        auto watch = std::make_unique<LinuxPortWatch>(options);
        watch->shareMatches(m_matches);
        m_watchTriggered = std::make_unique<QSignalSpy>(watch.get(), &PortWatch::triggered);
        m_app = std::make_unique<ApplicationController>(&dialogs, &registry, std::move(watch));
        registry.watchGate(&m_app->portEventGate());
        m_app->setUpAfterLoad();
        m_app->openSession(); // the start-up session, now rather than after the timer
    }
    // The watch's first look has told the monitor, and the monitor has enumerated since: with no
    // netlink, the start's own update always tells it (the device folder's state is unknown).
    bool startUpSettled()
    {
        return m_watchTriggered->count() >= 1 && m_app->portMonitor().currentPorts().has_value();
    }
    SessionController *session(int index) { return m_app->sessions().at(index); }
    QComboBox *serialMenu(int index) { return session(index)->ui()->serialPortMenu; }
    QComboBox *terminalMenu(int index) { return session(index)->ui()->terminalPortMenu; }
    QString portList() const { return m_app->ui()->serialPortView->toPlainText(); }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QStringList listed(const QStringList &names) const { return m_system + names; }
    void link(const QString &name)
    {
        m_terminals.push_back(std::make_unique<PseudoTerminal>());
        ASSERT_TRUE(m_terminals.back()->isOpen());
        ASSERT_TRUE(m_terminals.back()->linkAs(path(name)));
    }
    void unlink(const QString &name)
    {
        ASSERT_EQ(::unlink(QFile::encodeName(path(name)).constData()), 0);
    }

    BusyDialogs dialogs;
    // Wired as main() wires them: the watch's walker matches the patterns, the registry reads.
    std::shared_ptr<ExtraPortMatches> m_matches = std::make_shared<ExtraPortMatches>();
    CountingRegistry registry{m_matches};
    QTemporaryDir m_dir;
    QTemporaryDir m_devices;
    std::vector<std::unique_ptr<PseudoTerminal>> m_terminals;
    std::unique_ptr<QSignalSpy> m_watchTriggered;
    std::unique_ptr<ApplicationController> m_app;
    QStringList m_system;
};

TEST_F(HotPlugTest, ArrivalsRebuildBothPopUpsOfEverySessionOnceAndListOneBlockPerPort)
{
    link("ttyV0");
    startApp();
    m_app->newSession();
    PopUp::selectByTitle(serialMenu(0), "(Dynamic)");
    PopUp::selectByTitle(terminalMenu(0), "ttyV0");
    PopUp::selectByTitle(serialMenu(1), "ttyV0");
    terminalMenu(1)->setCurrentIndex(-1);

    WAIT_FOR(startUpSettled());
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(portList(), QString()) << "ports present at start are no event";

    // Two ports in one event: one enumeration finds both.
    link("ttyV1");
    link("ttyV2");
    WAIT_FOR(portList().count(QStringLiteral("Added")) == 2);
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(portList(), block("Added", "ttyV1") + block("Added", "ttyV2"));
    EXPECT_GE(registry.firstListing("ttyV1"), 0);
    EXPECT_EQ(registry.firstListing("ttyV1"), registry.firstListing("ttyV2"));
    EXPECT_EQ(registry.callsWhileHeld(), 0)
            << "every pop-up of every session from the event's one enumeration";

    for (int s : {0, 1}) {
        EXPECT_EQ(items(serialMenu(s)), listed({"ttyV0", "ttyV1", "ttyV2", "(Dynamic)"}));
        EXPECT_EQ(items(terminalMenu(s)), listed({"ttyV0", "ttyV1", "ttyV2"}));
    }
    EXPECT_EQ(serialMenu(0)->currentIndex(), serialMenu(0)->count() - 1)
            << "(Dynamic) stays last and selected";
    EXPECT_EQ(selected(terminalMenu(0)), "ttyV0");
    EXPECT_EQ(selected(serialMenu(1)), "ttyV0");
    EXPECT_EQ(selected(terminalMenu(1)), "<none>") << "no selection is made up";
    EXPECT_TRUE(dialogs.alerts().isEmpty());
}

TEST_F(HotPlugTest, VanishedSelectionsAlertInSessionOrderSerialFirstAndComeBackSelected)
{
    link("ttyV0");
    link("ttyV1");
    startApp();
    m_app->newSession();
    m_app->newSession();
    // The second session was active last: the order of the alerts is still that of creation.
    m_app->sessionActivated(session(0));
    m_app->sessionActivated(session(1));
    for (QComboBox *menu : {serialMenu(0), terminalMenu(0), serialMenu(1)})
        PopUp::selectByTitle(menu, "ttyV0");
    PopUp::selectByTitle(terminalMenu(1), "ttyV1");
    // The third session chose only the port that stays.
    PopUp::selectByTitle(serialMenu(2), "ttyV1");
    PopUp::selectByTitle(terminalMenu(2), "ttyV1");

    // Which sessions have already dropped ttyV0 when each alert is shown.
    QStringList rebuiltAtAlert;
    dialogs.whileOpen = [&](const QString &) {
        QStringList rebuilt;
        for (int s = 0; s < 3; ++s) {
            if (!items(serialMenu(s)).contains("ttyV0"))
                rebuilt << QString::number(s);
        }
        rebuiltAtAlert << rebuilt.join(',');
    };

    unlink("ttyV0");
    WAIT_FOR(portList().contains("Removed"));
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(portList(), block("Removed", "ttyV0"));
    const QList<ScriptedDialogs::Alert> alerts = dialogs.alerts();
    ASSERT_EQ(alerts.size(), 3);
    EXPECT_EQ(alerts[0].message, serialGone);
    EXPECT_EQ(alerts[0].informative,
              "Please select a different port in the Serial Port popup menu in the Port tab.");
    EXPECT_EQ(alerts[1].message, terminalGone);
    EXPECT_EQ(alerts[1].informative,
              "Please select a different port in the Terminal Port popup menu in the Terminal "
              "tab.");
    EXPECT_EQ(alerts[2].message, serialGone);
    EXPECT_EQ(rebuiltAtAlert, QStringList({"0", "0", "0,1"}));

    EXPECT_EQ(selected(serialMenu(0)), "<none>");
    EXPECT_EQ(selected(terminalMenu(0)), "<none>");
    EXPECT_EQ(selected(serialMenu(1)), "<none>");
    EXPECT_EQ(selected(terminalMenu(1)), "ttyV1");
    EXPECT_EQ(selected(serialMenu(2)), "ttyV1");
    EXPECT_EQ(items(serialMenu(2)), listed({"ttyV1", "(Dynamic)"}));

    // While the port is away the session still names it: saving keeps it.
    session(0)->settingsForm().collectSettings();
    EXPECT_EQ(session(0)->document().dictionary().value("AVR Serial Port"), "ttyV0");
    EXPECT_EQ(session(0)->document().dictionary().value("Terminal Serial Port"), "ttyV0");

    // The user picks another port in one pop-up: that choice stands, the other comes back.
    PopUp::selectByTitle(terminalMenu(1), "ttyV1");
    link("ttyV0");
    WAIT_FOR(portList().contains("Added"));
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(selected(serialMenu(0)), "ttyV0");
    EXPECT_EQ(selected(terminalMenu(0)), "ttyV0");
    EXPECT_EQ(selected(serialMenu(1)), "ttyV0");
    EXPECT_EQ(selected(terminalMenu(1)), "ttyV1");
    EXPECT_EQ(selected(serialMenu(2)), "ttyV1");
    EXPECT_EQ(dialogs.alerts().size(), 3) << "a returning port raises no alert";
}

// Alerts run their own event loop: a port that arrives while one is open, be it a hot-plug
// alert or any other, is handled after it closes.
TEST_F(HotPlugTest, APortEventDuringAnAlertIsHandledAfterItCloses)
{
    link("ttyV0");
    startApp();
    PopUp::selectByTitle(serialMenu(0), "ttyV0");
    // The next alert stays open a while, serving events, and a port arrives meanwhile.
    QString arriving;
    bool rebuilt = true;
    QString list = QStringLiteral("not shown");
    dialogs.whileOpen = [&](const QString &) {
        if (arriving.isEmpty())
            return;
        link(arriving);
        QTest::qWait(quietMilliseconds);
        rebuilt = items(serialMenu(0)).contains(arriving);
        list = portList();
        arriving.clear();
    };

    arriving = "ttyV5";
    unlink("ttyV0");
    WAIT_FOR(portList().contains("ttyV5"));
    EXPECT_FALSE(rebuilt);
    EXPECT_EQ(list, QString()) << "the removal's blocks follow its sessions' alerts";
    EXPECT_EQ(portList(), block("Removed", "ttyV0") + block("Added", "ttyV5"));
    EXPECT_EQ(items(serialMenu(0)), listed({"ttyV5", "(Dynamic)"}));
    ASSERT_EQ(dialogs.alerts().size(), 1);

    // An alert of the session's own: its port is gone, so an upload has none.
    rebuilt = true;
    arriving = "ttyV6";
    session(0)->runs().upload();
    ASSERT_EQ(dialogs.alerts().size(), 2);
    EXPECT_EQ(dialogs.alerts()[1].message, "Serial Port not selected.");
    EXPECT_FALSE(rebuilt);
    WAIT_FOR(items(serialMenu(0)).contains("ttyV6"));
}

// A board whose bootloader port appears while "(Dynamic)" waits: the search finds it, and the
// arrival is handled only after the search, without an alert and with "(Dynamic)" still chosen.
TEST_F(HotPlugTest, TheDynamicSearchFindsAPortThatAppearsWhileItWaits)
{
    // The tool writes its arguments where the test reads them.
    const QString bin = path("package/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile tool(bin + "/avrdude");
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    // Written whole under another name, then renamed: the file never exists half written.
    tool.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                       .arg(path("arguments"))
                       .toUtf8());
    tool.close();
    ASSERT_EQ(::chmod(QFile::encodeName(tool.fileName()).constData(), 0755), 0);

    link("ttyV0");
    m_app = std::make_unique<ApplicationController>(&dialogs, &registry, [this] {
        LinuxPortWatch::Options options;
        options.netlink = false;
        options.deviceFolder = m_devices.path();
        return std::make_unique<LinuxPortWatch>(options);
    }());
    m_app->setUpAfterLoad();
    m_app->ui()->package->setText(path("package"));
    m_app->openSession();
    SessionController *controller = session(0);
    PopUp::selectByTitle(controller->ui()->programmerMenu, "Arduino Leonardo");
    PopUp::selectByTitle(controller->ui()->partNumberMenu, "ATmega32U4");
    PopUp::selectByTitle(serialMenu(0), "(Dynamic)");

    // The window's search runs the main loop while it waits: the port appears then, and its
    // event must wait at the gate until the search has ended.
    QStringList listedDuringSearch;
    EventLoopPause &searchPause = controller->feedback().portSearchPause();
    QObject::connect(&searchPause, &EventLoopPause::secondsLeftChanged, &searchPause, [&] {
        if (listedDuringSearch.size() == 1) {
            link("ttyV9");
            QTest::qWait(quietMilliseconds);
        }
        listedDuringSearch << items(serialMenu(0)).join(',');
    });
    controller->runs().upload();

    WAIT_FOR(QFile::exists(path("arguments")));
    WAIT_FOR(portList().contains("ttyV9"));
    QFile arguments(path("arguments"));
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    EXPECT_TRUE(arguments.readAll().contains(("-P " + path("ttyV9")).toUtf8()));
    EXPECT_FALSE(listedDuringSearch.join(';').contains("ttyV9")) << "no rebuild inside the search";
    EXPECT_EQ(items(serialMenu(0)), listed({"ttyV0", "ttyV9", "(Dynamic)"}));
    EXPECT_EQ(selected(serialMenu(0)), "(Dynamic)");
    EXPECT_TRUE(dialogs.alerts().isEmpty());
    WAIT_FOR(!controller->runs().isRunning());
}

TEST_F(HotPlugTest, AnEditedExtraPortPatternTakesEffectAtOnce)
{
    qunsetenv(ExtraPorts::environmentVariable);
    link("ttyV0");
    startApp();
    EXPECT_EQ(items(serialMenu(0)), listed({"(Dynamic)"}));
    m_app->ui()->extraPorts->setPlainText(path("ttyV*"));
    WAIT_FOR(portList().contains("ttyV0"));
    EXPECT_EQ(items(serialMenu(0)), listed({"ttyV0", "(Dynamic)"}));
    link("ttyV1");
    WAIT_FOR(portList().contains("ttyV1"));
    EXPECT_EQ(items(terminalMenu(0)), listed({"ttyV0", "ttyV1"}));

    // A pattern over the whole tree is named under the patterns, and the others go on working.
    QLabel *refused = m_app->ui()->refusedPatternsLabel;
    EXPECT_TRUE(refused->isHidden());
    m_app->ui()->extraPorts->setPlainText("/*/*/*/*/*\n" + path("ttyV*"));
    WAIT_FOR(!refused->isHidden());
    EXPECT_TRUE(refused->text().contains("/*/*/*/*/*")) << refused->text().toStdString();
    EXPECT_FALSE(refused->text().contains(path("ttyV*")));
    link("ttyV2");
    WAIT_FOR(portList().contains("ttyV2"));
    m_app->ui()->extraPorts->setPlainText(path("ttyV*"));
    WAIT_FOR(refused->isHidden());
}

TEST_F(HotPlugTest, AQuitThatGoesAheadStopsMonitoringAndStoppingTwiceIsHarmless)
{
    startApp();
    EXPECT_TRUE(m_app->portMonitor().isRunning());
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
    ASSERT_TRUE(m_app->mayQuit());
    EXPECT_FALSE(m_app->portMonitor().isRunning());
    m_app->stopPortMonitoring();
    m_app->newSession();
    link("ttyV0");
    QTest::qWait(quietMilliseconds);
    EXPECT_EQ(portList(), QString());
    EXPECT_EQ(items(serialMenu(0)), listed({"(Dynamic)"}));
}

} // namespace
