// The session's terminal window over real pseudo-terminals (offscreen): opening from the Terminal
// tab, its alerts, the line-settings summary, the tab's controls, the window's frame, and closing
// the session while data streams in.
#include "eventloopwait.h"
#include "fakeportdetails.h"
#include "pty.h"
#include "ptyio.h"
#include "ptystreamer.h"
#include "sessionfixture.h"
#include "smalldisk.h"
#include "ui_sessionwindow.h"

#include "model/plistfile.h"
#include "model/sessionsettings.h"
#include "platform/popup.h"
#include "serial/customrate.h"
#include "session/sessionterminalactions.h"
#include "terminal/filesender.h"
#include "terminal/sendbar.h"
#include "terminal/terminal.h"
#include "terminal/terminallog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <cerrno>
#include <cstring>

#include <termios.h>

namespace {

// The message of the one alert expected when the terminal is opened with no port chosen, either
// because the table is empty or because nothing is picked in the port menu.
const QString noPortAlert = QStringLiteral("Serial Port for terminal emulator not selected.");
const QString noPortText = QStringLiteral(
        "Please select the serial port in the Serial Port popup menu in the Terminal tab.");
// The alert expected when a port is picked but its path will not open as a terminal: a missing
// device, a directory, or a name that has left the port table.
const QString noOpenAlert = QStringLiteral("Cannot open terminal port.");
const QString noOpenText = QStringLiteral("The selected terminal port would not open.");

// Each test gets its own pseudo-terminal, listed to the session as "pty-a", and a session that is
// made only when a test first needs it.
class SessionTerminalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The registry must list the slave path before the session is made, so that the port menu
        // offers "pty-a" as its first item and openFromTheTab can pick index 0.
        ASSERT_TRUE(m_pty.isOpen());
        fixture.registry.setPorts({{QStringLiteral("pty-a"), m_pty.slavePath()}});
    }
    void TearDown() override
    {
        // The session is destroyed before the wait, because the reader thread of an open terminal
        // only goes away with it; waiting for zero keeps one test's threads out of the next test's
        // counts.
        m_dode.reset();
        // The next test counts reader threads from none.
        EXPECT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
    }

    // Made on first use from an untitled session; tests that assign m_dode themselves get their
    // own session instead, and the reference holds until m_dode is reset or reassigned.
    SessionController &session()
    {
        if (!m_dode)
            m_dode = fixture.untitled();
        return *m_dode;
    }
    // Both accessors go through session(), so calling either one makes the untitled session if
    // none exists yet.
    Ui::SessionWindow &ui() { return *session().ui(); }
    Terminal &view() { return *session().terminal(); }

    // Every tab is checked and each matching label becomes current in turn; the final assertion
    // fails when no tab had the label, since the current tab then shows another text.
    void selectTab(const char *label)
    {
        for (int i = 0; i < ui().tabMenu->count(); ++i) {
            if (ui().tabMenu->tabText(i) == QLatin1String(label))
                ui().tabMenu->setCurrentIndex(i);
        }
        // An ASSERT in a void helper returns only from the helper, so a caller whose tab was not
        // found carries on with the tab that was current before.
        ASSERT_EQ(ui().tabMenu->tabText(ui().tabMenu->currentIndex()), QLatin1String(label));
    }
    // As the user does: picks an item of a line-setting menu by its tag.
    static void pick(QComboBox *menu, int tag)
    {
        // Choosing by tag alone does not count as a user's choice: QComboBox emits activated only
        // for user interaction, so it is emitted by hand below for whatever reacts to picks.
        PopUp::selectByTag(menu, tag);
        ASSERT_EQ(PopUp::tagOfSelectedItem(menu), tag);
        emit menu->activated(menu->currentIndex());
    }
    // Picks the first port and clicks "Open Terminal" on the Terminal tab.
    void openFromTheTab()
    {
        selectTab("Terminal");
        // Index 0 is the first port in the registry, which SetUp or the test itself filled before
        // the session was made.
        ui().terminalPortMenu->setCurrentIndex(0);
        ASSERT_FALSE(ui().openTerminalButton->isHidden());
        QTest::mouseClick(ui().openTerminalButton, Qt::LeftButton);
    }
    // Which of the two tab controls show.
    std::pair<bool, bool> buttonAndMessage()
    {
        // isHidden reads the widget's own hidden flag rather than its visibility on screen, so
        // this works while the session window itself is never shown.
        return {!ui().openTerminalButton->isHidden(), !ui().closeMessage->isHidden()};
    }
    void type(int key, const QString &text)
    {
        // The event goes straight to the terminal view with sendEvent, which delivers it at once,
        // so keyboard focus and window activation play no part.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
        QCoreApplication::sendEvent(&view(), &event);
    }
    speed_t lineSpeed()
    {
        // cfgetospeed returns a Bxxx speed constant rather than a count of bits per second, which
        // is why callers compare with B9600 or B115200.
        termios t{};
        EXPECT_EQ(::tcgetattr(view().outputFileDescriptor(), &t), 0);
        return ::cfgetospeed(&t);
    }

    // Members are destroyed in reverse order, so m_dode goes before the pseudo-terminal and the
    // fixture it was made from.
    SessionFixture fixture;
    PseudoTerminal m_pty;
    std::unique_ptr<SessionController> m_dode;
};

} // namespace

TEST_F(SessionTerminalTest, OpenShowsTheWindowInFrontAndTypedKeysReachTheBoard)
{
    // The box is checked only before opening and cleared again below, so the "\r\n" read back
    // shows the value taken at the opening is the one in force.
    ui().crlf->setChecked(true);
    openFromTheTab();

    EXPECT_TRUE(session().sessionTerminal().opened());
    EXPECT_TRUE(view().connected());
    EXPECT_EQ(buttonAndMessage(), std::pair(false, true));
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
    QMainWindow *window = session().terminalWindow();
    EXPECT_TRUE(window->isVisible());
    // Activation arrives through the event loop, so it is waited for rather than checked at once.
    WAIT_FOR(QApplication::activeWindow() == window);
    // The window title is the session's name, a dash, then the name of the port in the menu.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Untitled 1 — pty-a"));
    EXPECT_EQ(lineSpeed(), speed_t(B9600));

    // The crlf box counts as it was at the opening.
    ui().crlf->setChecked(false);
    type(Qt::Key_H, QStringLiteral("h"));
    type(Qt::Key_Return, QStringLiteral("\r"));
    // The master side receives "h" from the first key, then "\r\n" for the Return key because line
    // endings were fixed at the opening.
    EXPECT_EQ(ptyio::readThrough(m_pty.masterFd(), '\n'), QByteArray("h\r\n"));

    // And what the board sends shows in the window.
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "ready\r\n"));
    // Bytes written on the master side reach the view through the reader thread and the event
    // loop, so the test waits for them to appear.
    WAIT_FOR(view().toPlainText().contains(QStringLiteral("ready")));

    // Save As renames the session; the window follows.
    session().window()->setWindowTitle(QStringLiteral("/tmp/blink.flashkit"));
    // Only the file name of the new title is kept before the dash; the directory is dropped and
    // the port name is still shown.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("blink.flashkit — pty-a"));
}

TEST_F(SessionTerminalTest, AlertsWhenNoPortIsChosenOrItWouldNotOpen)
{
    struct Case
    {
        const char *name;
        QList<SerialPort> ports;
        int selected; // index picked in the port menu; -1 none
        // When set, the port is picked first and then the registry is emptied and the menus are
        // rescanned, so the picked name no longer leads to a device.
        bool portGoneAfterwards;
        QString message, informative;
    };
    const QString missing = QDir::tempPath() + QStringLiteral("/no-such-device");
    // The first two cases end in the no-port alert because nothing is selected; the other three
    // select index 0 and end in the alert for a port that would not open.
    const Case cases[] = {
            {"no serial ports at all", {}, -1, false, noPortAlert, noPortText},
            {"a port, none picked",
             {{"pty-a", m_pty.slavePath()}},
             -1,
             false,
             noPortAlert,
             noPortText},
            {"the device is missing", {{"gone", missing}}, 0, false, noOpenAlert, noOpenText},
            {"a directory", {{"dir", QDir::tempPath()}}, 0, false, noOpenAlert, noOpenText},
            {"the port left the table",
             {{"pty-a", m_pty.slavePath()}},
             0,
             true,
             noOpenAlert,
             noOpenText},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded alerts are cleared for each case, so the size check below counts only this
        // case's alerts.
        fixture.dialogs.reset();
        // Ports are set before the session is made, so its port menu lists exactly this case's
        // ports; assigning m_dode destroys the previous case's session.
        fixture.registry.setPorts(c.ports);
        m_dode = fixture.untitled();
        selectTab("Terminal");
        // An index of -1 leaves the menu with no selection.
        ui().terminalPortMenu->setCurrentIndex(c.selected);
        if (c.portGoneAfterwards) {
            fixture.registry.setPorts({});
            // findPorts makes the menus read the now empty registry again, after the choice was
            // already made.
            session().portMenus().findPorts();
        }
        QTest::mouseClick(ui().openTerminalButton, Qt::LeftButton);

        const QList<ScriptedDialogs::Alert> alerts = fixture.dialogs.alerts();
        // Exactly one alert is expected; a second alert or none at all fails the case here.
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_EQ(alerts[0].message, c.message);
        EXPECT_EQ(alerts[0].informative, c.informative);
        // Nothing changed.
        EXPECT_FALSE(session().sessionTerminal().opened());
        EXPECT_FALSE(view().connected());
        EXPECT_EQ(buttonAndMessage(), std::pair(true, false));
        EXPECT_FALSE(session().terminalWindow()->isVisible());
        // A directory opens for reading, so its reader starts before the output fails.
        EXPECT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
    }
}

TEST_F(SessionTerminalTest, SummaryFollowsTheMenusButAnOpenLineKeepsItsSettings)
{
    // A new session starts at 9600 baud, 8 data bits, no parity and 1 stop bit.
    EXPECT_EQ(ui().designator->text(), QStringLiteral("9600 / 8-N-1"));
    struct Case
    {
        int baud, bits, parity, stopBits;
        const char *summary;
    };
    // The baud tags here are the rate divided by 100, for example 1152 for 115200; parity tags 0,
    // 1 and 2 show as N, O and E.
    const Case cases[] = {
            {96, 8, 0, 1, "9600 / 8-N-1"},
            {1152, 7, 1, 2, "115200 / 7-O-2"},
            {2500, 8, 2, 1, "250000 / 8-E-1"},
            {3, 5, 2, 2, "300 / 8-E-2"}, // five data bits run as eight
    };
    // All four menus are set before the summary is read, so each row is checked after a full set
    // of picks rather than after each one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.summary);
        pick(ui().baudMenu, c.baud);
        pick(ui().bitsMenu, c.bits);
        pick(ui().parityMenu, c.parity);
        pick(ui().stopbitsMenu, c.stopBits);
        EXPECT_EQ(ui().designator->text(), QLatin1String(c.summary));
    }

    // The menus go back to 9600 8-N-1 before opening, so the line starts at B9600 and the later
    // baud pick has something to differ from.
    pick(ui().baudMenu, 96);
    pick(ui().bitsMenu, 8);
    pick(ui().parityMenu, 0);
    pick(ui().stopbitsMenu, 1);
    openFromTheTab();
    ASSERT_TRUE(view().connected());
    // After opening, a new baud pick updates the summary at once but does not reach the open line.
    pick(ui().baudMenu, 1152);
    EXPECT_EQ(ui().designator->text(), QStringLiteral("115200 / 8-N-1"));
    EXPECT_EQ(lineSpeed(), speed_t(B9600)) << "new settings wait for the next opening";

    // Closing the window closes the terminal, and the next opening reads the menus again, now at
    // 115200.
    session().terminalWindow()->close();
    openFromTheTab();
    EXPECT_EQ(lineSpeed(), speed_t(B115200));
}

TEST_F(SessionTerminalTest, TabControlsFollowTheTerminal)
{
    openFromTheTab();
    ASSERT_TRUE(session().sessionTerminal().opened());
    struct Step
    {
        const char *tab;
        std::pair<bool, bool> buttonAndMessage;
    };
    // While the terminal is open, the button never shows; the close message shows only on the
    // Terminal tab.
    const Step whileOpen[] = {{"Program", {false, false}},
                              {"Dump", {false, false}},
                              {"Port", {false, false}},
                              {"Terminal", {false, true}}};
    for (const Step &step : whileOpen) {
        SCOPED_TRACE(step.tab);
        selectTab(step.tab);
        EXPECT_EQ(buttonAndMessage(), step.buttonAndMessage);
    }

    // The adapter is unplugged: the screen stays as it is until a tab is selected.
    m_pty.closeMaster();
    WAIT_FOR(!view().inputConnected());
    // Losing the line alone does not update the tab controls; only selecting a tab, as the next
    // lines do, brings them up to date.
    EXPECT_EQ(buttonAndMessage(), std::pair(false, true));
    selectTab("Program");
    selectTab("Terminal");
    // With the line lost but the terminal still opened, the Terminal tab shows neither the button
    // nor the close message.
    EXPECT_EQ(buttonAndMessage(), std::pair(false, false));
    EXPECT_TRUE(session().sessionTerminal().opened());

    // Closed from another tab, the button waits for the Terminal tab.
    selectTab("Program");
    // The window is closed while another tab is current, so the tab controls are not updated until
    // the Terminal tab is selected again.
    session().terminalWindow()->close();
    EXPECT_FALSE(session().sessionTerminal().opened());
    EXPECT_FALSE(session().terminalWindow()->isVisible());
    EXPECT_EQ(buttonAndMessage(), std::pair(false, false));
    selectTab("Terminal");
    EXPECT_EQ(buttonAndMessage(), std::pair(true, false));
}

TEST_F(SessionTerminalTest, ClosingTheWindowOnTheTerminalTabBringsTheButtonBack)
{
    openFromTheTab();
    ASSERT_EQ(buttonAndMessage(), std::pair(false, true));
    session().terminalWindow()->close();
    // Closed while the Terminal tab is current, the controls change at once: the button shows and
    // the message hides.
    EXPECT_EQ(buttonAndMessage(), std::pair(true, false));
    EXPECT_FALSE(view().connected());
    // With no open port, the title ends in "Terminal" in place of a port name.
    EXPECT_EQ(session().terminalWindow()->windowTitle(), QStringLiteral("Untitled 1 — Terminal"));
    EXPECT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
}

TEST_F(SessionTerminalTest, WindowFrameIsSavedAndRestoredAsTermPosition)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An empty plist is written first so the named session has a file on disk to save into when it
    // closes.
    const QString path = dir.filePath(QStringLiteral("board.flashkit"));
    ASSERT_TRUE(PlistFile::write(path, {}));
    m_dode = fixture.named(path, {});
    openFromTheTab();
    const QRect frame(60, 70, 520, 310);
    session().terminalWindow()->setGeometry(frame);

    // The close prompt is answered with Save, so closing the session window writes the window
    // frame into the file.
    fixture.dialogs.answerClose(Dialogs::CloseAnswer::Save);
    ASSERT_TRUE(session().window()->close());
    EXPECT_FALSE(session().sessionTerminal().opened());
    EXPECT_FALSE(session().terminalWindow()->isVisible());
    // The session is destroyed before the file is read, so its reader thread and windows are gone
    // when the next session is made from the same path.
    m_dode.reset();

    const std::optional<QVariantMap> saved = PlistFile::read(path);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->contains(SessionKeys::terminalWindowFrame));
    // A session made from the saved dictionary places its terminal window at the saved frame
    // before the terminal is opened.
    m_dode = fixture.named(path, *saved);
    EXPECT_EQ(session().terminalWindow()->geometry(), frame);
    // Opening shows it where it was left.
    openFromTheTab();
    // Opening again must not move or resize the window from the restored frame.
    EXPECT_EQ(session().terminalWindow()->geometry(), frame);
}

TEST_F(SessionTerminalTest, ReleasedPortReopensWithTheSettingsOfTheOpening)
{
    openFromTheTab();
    SessionTerminal &terminal = session().sessionTerminal();
    EXPECT_EQ(terminal.openPath(), m_pty.slavePath());
    pick(ui().baudMenu, 1152); // not for the open line

    // The port name is read from the menu before release, for the title suffix checked below.
    const QString name = ui().terminalPortMenu->currentText();
    // Releasing disconnects the view but keeps the terminal counted as opened, and the title says
    // it is paused.
    terminal.releasePort();
    EXPECT_TRUE(terminal.opened());
    EXPECT_FALSE(view().connected());
    EXPECT_TRUE(session().terminalWindow()->windowTitle().endsWith(
            QStringLiteral("— %1 (paused for upload)").arg(name)))
            << session().terminalWindow()->windowTitle().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));

    // The board came back under another name.
    PseudoTerminal other;
    // Reopening uses the settings of the first opening, 9600, and not the 115200 picked in the
    // menu after it.
    ASSERT_TRUE(terminal.reopen(other.slavePath()));
    EXPECT_TRUE(view().connected());
    EXPECT_EQ(lineSpeed(), speed_t(B9600));
    EXPECT_EQ(terminal.openPath(), other.slavePath());
    // After a reopen the title names the file name of the new path, since the menu's port name no
    // longer applies to it.
    EXPECT_TRUE(session().terminalWindow()->windowTitle().endsWith(
            QFileInfo(other.slavePath()).fileName()));
    type(Qt::Key_X, QStringLiteral("x"));
    // The typed key reaches the new pseudo-terminal, showing input now goes to the reopened line.
    EXPECT_EQ(ptyio::readThrough(other.masterFd(), 'x'), QByteArray("x"));

    // A path that will not open leaves it released, still opened.
    EXPECT_FALSE(terminal.reopen(QDir::tempPath() + QStringLiteral("/no-such-device")));
    EXPECT_TRUE(terminal.opened());
    EXPECT_FALSE(view().connected());
    EXPECT_TRUE(terminal.released());
    EXPECT_TRUE(session().terminalWindow()->windowTitle().endsWith(
            QStringLiteral("(paused for upload)")));
    session().sessionTerminal().close();
    // Once the terminal is closed, reopen refuses even the path that first worked.
    EXPECT_FALSE(terminal.reopen(m_pty.slavePath())) << "a closed terminal stays closed";
    EXPECT_FALSE(view().connected());
}

// Run under AddressSanitizer: nothing may reach the destroyed terminal of a destroyed session.
TEST_F(SessionTerminalTest, SessionClosedAndDestroyedWhileDataStreamsIn)
{
    // Two passes: one closes the session window with Don't Save before destroying the session, the
    // other destroys the session while its terminal is still open.
    for (const bool closeWindowFirst : {true, false}) {
        SCOPED_TRACE(closeWindowFirst ? "session window closed, then destroyed"
                                      : "destroyed while open");
        PseudoTerminal pty;
        ASSERT_TRUE(pty.isOpen());
        // A new pseudo-terminal per pass is registered as "pty-b", replacing the fixture's
        // "pty-a", so index 0 in the menu is this pass's device.
        fixture.registry.setPorts({{QStringLiteral("pty-b"), pty.slavePath()}});
        m_dode = fixture.untitled();
        openFromTheTab();
        ASSERT_TRUE(view().connected());
        // The streamer keeps writing on the master side; waiting for more than 50 blocks in the
        // view shows data is flowing before teardown starts.
        PtyStreamer streamer(pty.masterFd());
        WAIT_FOR(view().document()->blockCount() > 50);
        if (closeWindowFirst) {
            fixture.dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
            ASSERT_TRUE(session().window()->close());
            EXPECT_FALSE(view().connected());
            // The host's record of closings is expected to hold exactly one entry after this
            // close.
            EXPECT_EQ(fixture.host.closings.size(), 1);
            // A short wait lets queued events from the closed terminal run while the session still
            // exists.
            QTest::qWait(20);
        }
        // The session is destroyed while the streamer still writes, then 50 ms of event processing
        // lets any late deliveries run against it.
        m_dode.reset();
        QTest::qWait(50);
        streamer.stop();
        EXPECT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
        // The closings record is cleared so the next pass's count of one starts from empty.
        fixture.host.closings.clear();
    }
}

namespace {

// A board on a link that the test can unplug (the pseudo-terminal's master closes) and plug in
// again (a new pseudo-terminal behind the same link), with port changes told to the session as
// the application's monitor tells them.
class ReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The link path stands for the board's device name; plugging in again points the same path
        // at a new pseudo-terminal.
        m_link = m_dir.filePath(QStringLiteral("ttyV0"));
        m_board = std::make_unique<PseudoTerminal>();
        ASSERT_TRUE(m_board->linkAs(m_link));
        m_services = m_fixture.services();
        // The services are those of the fixture except for port details, which come from the fake
        // so each test can set the serial reported for the link.
        m_services.details = &m_details;
    }
    void TearDown() override
    {
        m_session.reset();
        EXPECT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
    }
    // Only the first call uses the dictionary; the port name and 115200 baud are inserted over any
    // values it had for those keys.
    SessionController &session(const QVariantMap &dictionary = {})
    {
        if (!m_session) {
            QVariantMap file = dictionary;
            file.insert(SessionKeys::terminalSerialPort, QStringLiteral("ttyV0"));
            file.insert(SessionKeys::terminalBaudRate, qint64(115200));
            m_fixture.registry.setPorts(ports());
            // m_session takes ownership of the returned session; the registry is filled first so
            // the port named in the file is found.
            m_session.reset(SessionController::createNamed(m_dir.filePath("board.flashkit"),
                                                           file,
                                                           "/usr",
                                                           m_services));
        }
        return *m_session;
    }
    QList<SerialPort> ports() const
    {
        // An unplugged board has no port to list, so the registry and the session see the port
        // disappear.
        if (!m_board)
            return {};
        return {{QStringLiteral("ttyV0"), m_link}};
    }
    void portsChanged()
    {
        m_fixture.registry.setPorts(ports());
        // Both the registry and the session are told, so a rescan and the change notice agree on
        // the list of ports.
        session().serialPortsChanged(true, ports());
    }
    void unplug()
    {
        // The master is closed before the pty object is destroyed and the link removed, so the
        // open terminal loses its line while the path no longer exists.
        m_board->closeMaster();
        m_board.reset();
        QFile::remove(m_link);
    }
    // The default serial A1 matches the one set before opening in the first reconnect test, so a
    // plain plugIn brings back the same board.
    void plugIn(const QString &serial = QStringLiteral("A1"))
    {
        m_board = std::make_unique<PseudoTerminal>();
        ASSERT_TRUE(m_board->linkAs(m_link));
        setSerial(serial);
    }
    // The fake details are keyed by the link path and report a USB device with the given serial,
    // which is what tells one board from another behind the same name.
    void setSerial(const QString &serial)
    {
        PortDetails details;
        details.kind = PortDetails::Kind::UsbDevice;
        details.serial = serial;
        m_details.set(m_link, details);
    }
    QString title() { return session().terminalWindow()->windowTitle(); }
    QString status() { return session().terminalWindow()->statusBar()->currentMessage(); }

    QTemporaryDir m_dir;
    QString m_link;
    std::unique_ptr<PseudoTerminal> m_board;
    FakePortDetails m_details;
    SessionFixture m_fixture;
    SessionServices m_services;
    // Declared last, the session is destroyed first, while the fake details that m_services points
    // to still exist.
    std::unique_ptr<SessionController> m_session;
};

} // namespace

TEST_F(ReconnectTest, UnpluggedBoardIsShownGoneAndReopenedWhenItIsBack)
{
    // The serial is set before opening, so the opened line is known as board A1.
    setSerial(QStringLiteral("A1"));
    session().sessionTerminal().open();
    ASSERT_TRUE(session().terminal()->connected());
    const SessionTerminal &terminal = session().sessionTerminal();

    unplug();
    WAIT_FOR(terminal.lineLost());
    EXPECT_TRUE(title().endsWith(QStringLiteral("ttyV0 (disconnected)"))) << title().toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("gone"))) << status().toStdString();
    // A lost line gives up its file descriptor, yet the terminal stays opened so that it can come
    // back.
    EXPECT_EQ(session().terminal()->outputFileDescriptor(), -1);
    EXPECT_TRUE(session().sessionTerminal().opened());
    // A change notice with no matching port leaves the line lost.
    portsChanged();
    EXPECT_TRUE(terminal.lineLost());

    // Another board under the same name is not this one.
    plugIn(QStringLiteral("B2"));
    portsChanged();
    EXPECT_TRUE(terminal.lineLost());
    EXPECT_FALSE(session().terminal()->connected());

    setSerial(QStringLiteral("A1"));
    portsChanged();
    // Checked right after portsChanged, with no wait, once the serial is A1 again.
    ASSERT_TRUE(session().terminal()->connected());
    EXPECT_FALSE(terminal.lineLost());
    EXPECT_TRUE(title().endsWith(QStringLiteral("— ttyV0"))) << title().toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("Reconnected"))) << status().toStdString();
    // With the settings it was opened with.
    termios settings{};
    // The line speed is read on the new master and must be the 115200 from the file, the setting
    // of the first opening.
    ASSERT_EQ(::tcgetattr(m_board->masterFd(), &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), speed_t(B115200));
    ASSERT_TRUE(ptyio::writeAll(m_board->masterFd(), "back\r\n"));
    WAIT_FOR(session().terminal()->toPlainText().contains(QStringLiteral("back")));
}

TEST_F(ReconnectTest, NoReconnectWhenTurnedOffOrTheWindowWasClosed)
{
    for (const bool closeWindow : {false, true}) {
        SCOPED_TRACE(closeWindow ? "window closed" : "turned off");
        m_session.reset();
        if (!m_board)
            plugIn();
        // The first pass turns reconnect off in the file; the second keeps the default, which is
        // on, and closes the window instead.
        session(closeWindow ? QVariantMap{} : QVariantMap{{SessionKeys::terminalReconnect, false}});
        // reconnects() matches each pass: off when the file says so, on in the pass that leaves
        // the key out.
        EXPECT_EQ(session().sessionTerminal().reconnects(), closeWindow);
        session().sessionTerminal().open();
        ASSERT_TRUE(session().terminal()->connected());
        unplug();
        WAIT_FOR(session().sessionTerminal().lineLost());
        if (closeWindow)
            session().terminalWindow()->close();
        plugIn();
        portsChanged();
        // Three retry periods leave time for any reopen attempts to have run before the check.
        QTest::qWait(3 * SessionTerminal::reopenRetryMilliseconds);
        EXPECT_FALSE(session().terminal()->connected());
        // A closed window means a closed terminal; with reconnect off the terminal stays opened
        // but disconnected.
        EXPECT_EQ(session().sessionTerminal().opened(), !closeWindow);
    }
}

TEST_F(ReconnectTest, ReconnectSettingIsStoredOnlyWhenOff)
{
    session();
    QVariantMap dictionary;
    // The same dictionary is written three times: no key while on, false once turned off, and the
    // key removed again when turned back on.
    session().sessionTerminal().storeSettings(dictionary);
    EXPECT_FALSE(dictionary.contains(SessionKeys::terminalReconnect));
    session().sessionTerminal().setReconnects(false);
    session().sessionTerminal().storeSettings(dictionary);
    EXPECT_EQ(dictionary.value(SessionKeys::terminalReconnect), QVariant(false));
    session().sessionTerminal().setReconnects(true);
    session().sessionTerminal().storeSettings(dictionary);
    EXPECT_FALSE(dictionary.contains(SessionKeys::terminalReconnect));
}

TEST(SessionTerminalRates, AnyRateAndNumbersWrittenAsTextAreShownKeptAndUsed)
{
    PseudoTerminal pty;
    ASSERT_TRUE(pty.isOpen());
    SessionFixture fixture;
    fixture.registry.setPorts({{QStringLiteral("pty-a"), pty.slavePath()}});
    struct Row
    {
        const char *name;
        QVariantMap file;
        QString summary;
        int lineRate;
        bool crlf;
    };
    // One row uses a rate the menu does not list; the other writes numbers and a boolean as text
    // or a double, which must be read as 115200, 7 bits and crlf off.
    const Row rows[] = {
            {"a rate outside the menu",
             {{SessionKeys::terminalBaudRate, qint64(74880)}},
             "74880 / 8-N-1",
             74880,
             true},
            {"numbers and a boolean written as text",
             {{SessionKeys::terminalBaudRate, QStringLiteral("115200")},
              {SessionKeys::terminalBits, 7.0},
              {SessionKeys::terminalSendCrlf, QStringLiteral("NO")}},
             "115200 / 7-N-1",
             115200,
             false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap file = row.file;
        // Each row names the same port, so each session opens the one pseudo-terminal.
        file.insert(SessionKeys::terminalSerialPort, QStringLiteral("pty-a"));
        auto session = fixture.named(QStringLiteral("/tmp/rates.flashkit"), file);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->ui()->designator->text(), row.summary);
        EXPECT_EQ(session->ui()->crlf->isChecked(), row.crlf);
        session->settingsForm().collectSettings();
        // Values read from text or a double are written back without counting as a change.
        EXPECT_FALSE(session->document().hasUnsavedChanges()) << "an untouched session changed";

        session->sessionTerminal().open();
        ASSERT_TRUE(session->terminal()->connected());
        int output = 0;
        int input = 0;
        // readRates gives the output and input rates as plain numbers, so 74880 can be compared
        // directly with the row.
        ASSERT_TRUE(readRates(session->terminal()->outputFileDescriptor(), &output, &input));
        EXPECT_EQ(output, row.lineRate);
        // Closing the window closes the terminal, so the next row can open the same
        // pseudo-terminal.
        session->terminalWindow()->close();
    }

    // A rate typed into the speed field is the session's rate once confirmed.
    auto session = fixture.named(QStringLiteral("/tmp/typed.flashkit"), {});
    QComboBox *speed = session->ui()->baudMenu;
    speed->setFocus();
    speed->lineEdit()->selectAll();
    // The speed menu is editable; the typed rate takes effect only after Return is pressed.
    QTest::keyClicks(speed->lineEdit(), QStringLiteral("31250"));
    QTest::keyClick(speed->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(session->ui()->designator->text(), QStringLiteral("31250 / 8-N-1"));
    session->settingsForm().collectSettings();
    // The stored rate is an integer, not the typed text.
    EXPECT_EQ(session->document().dictionary().value(SessionKeys::terminalBaudRate),
              QVariant(qint64(31250)));
    // Letters are refused by the field.
    speed->lineEdit()->selectAll();
    // None of "fast" is accepted, so the field still reads 31250.
    QTest::keyClicks(speed->lineEdit(), QStringLiteral("fast"));
    EXPECT_EQ(speed->currentText(), QStringLiteral("31250"));
}

TEST(SessionTerminalSettings, WindowSettingsAreKeysOnlyAwayFromTheirDefaults)
{
    SessionFixture fixture;
    struct Row
    {
        const char *name;
        QVariantMap file;
        bool echo;
        // The expected Return ending, taken from the line-ending key, or from the old crlf key
        // when only that is present.
        SendBar::Ending ending;
        // Also stands for hex view and timestamps being on and DTR and RTS lowered, as the comment
        // in the loop explains.
        bool hex;
        bool reconnect;
    };
    // A file with none of the keys gives every default: echo on, CR LF, hex off, reconnect on.
    const Row rows[] = {
            {"a file from before the keys", {}, true, SendBar::Ending::CrLf, false, true},
            {"Return sends CR alone",
             {{SessionKeys::terminalSendCrlf, false}},
             true,
             SendBar::Ending::Cr,
             false,
             true},
            {"every key away from its default",
             {{SessionKeys::terminalLocalEcho, false},
              {SessionKeys::terminalLineEnding, QStringLiteral("LF")},
              {SessionKeys::terminalSendHex, true},
              {SessionKeys::terminalHexView, true},
              {SessionKeys::terminalTimestamps, true},
              {SessionKeys::terminalDtr, false},
              {SessionKeys::terminalRts, false},
              {SessionKeys::terminalReconnect, false}},
             false,
             SendBar::Ending::Lf,
             true,
             false},
            {"written as text",
             {{SessionKeys::terminalLocalEcho, QStringLiteral("NO")}},
             false,
             SendBar::Ending::CrLf,
             false,
             true},
            {"an unknown ending",
             {{SessionKeys::terminalLineEnding, QStringLiteral("CRLF")}},
             true,
             SendBar::Ending::CrLf,
             false,
             true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto session = fixture.named(QStringLiteral("/tmp/keys.flashkit"), row.file);
        SessionTerminalActions &actions = session->sessionTerminal().actions();
        EXPECT_EQ(actions.localEcho()->isChecked(), row.echo);
        // Checked on both the action and the terminal, so the two must agree after loading.
        EXPECT_EQ(session->terminal()->localEcho(), row.echo);
        EXPECT_EQ(actions.sendBar()->ending(), row.ending);
        EXPECT_EQ(actions.sendBar()->hexMode(), row.hex);
        // Hex sending, hex view and timestamps are all on, and DTR and RTS lowered, in the one
        // row that sets them.
        EXPECT_EQ(actions.hexView()->isChecked(), row.hex);
        EXPECT_EQ(session->terminal()->hexView(), row.hex);
        EXPECT_EQ(session->terminal()->timestamps(), row.hex);
        EXPECT_EQ(actions.dtr()->isChecked(), !row.hex);
        EXPECT_EQ(actions.rts()->isChecked(), !row.hex);
        EXPECT_EQ(actions.reconnect()->isChecked(), row.reconnect);
        session->settingsForm().collectSettings();
        // An unknown ending is taken back to the default, which is a change; all else is not.
        EXPECT_EQ(session->document().hasUnsavedChanges(),
                  row.file.value(SessionKeys::terminalLineEnding) == QStringLiteral("CRLF"));
    }

    // Set by the user, stored; set back, absent again.
    auto session = fixture.named(QStringLiteral("/tmp/keys.flashkit"), {});
    SessionTerminalActions &actions = session->sessionTerminal().actions();
    // Each of these is set away from its default, so the collected dictionary holds a key for
    // each.
    actions.localEcho()->setChecked(false);
    actions.reconnect()->setChecked(false);
    actions.sendBar()->setEnding(SendBar::Ending::None);
    session->settingsForm().collectSettings();
    const QVariantMap &d = session->document().dictionary();
    EXPECT_EQ(d.value(SessionKeys::terminalLocalEcho), QVariant(false));
    EXPECT_EQ(d.value(SessionKeys::terminalReconnect), QVariant(false));
    // The ending None is stored under its name as text.
    EXPECT_EQ(d.value(SessionKeys::terminalLineEnding), QVariant(QStringLiteral("None")));
    actions.localEcho()->setChecked(true);
    actions.reconnect()->setChecked(true);
    actions.sendBar()->setEnding(SendBar::Ending::CrLf);
    session->settingsForm().collectSettings();
    // Setting everything back removes the keys, so the dictionary matches the saved file again.
    EXPECT_FALSE(session->document().hasUnsavedChanges());
}

TEST(SessionTerminalLog, LogActionAsksForAFileAndRefusesOneThatIsNoRegularFile)
{
    QTemporaryDir dir;
    SessionFixture fixture;
    auto session = fixture.named(QStringLiteral("/tmp/log.flashkit"), {});
    QAction *log = session->sessionTerminal().actions().logToFile();
    TerminalLog &writer = session->terminal()->log();

    // The save dialog is answered with no file, as if cancelled.
    fixture.dialogs.answerSave(std::nullopt); // cancelled
    log->setChecked(true);
    // Cancelling leaves the action unchecked and no log writing.
    EXPECT_FALSE(log->isChecked());
    EXPECT_FALSE(writer.active());

    const QString path = dir.filePath(QStringLiteral("t.log"));
    fixture.dialogs.answerSave(path);
    log->setChecked(true);
    EXPECT_TRUE(writer.active());
    // The log writes to exactly the path the dialog returned.
    EXPECT_EQ(writer.path(), path);
    log->setChecked(false);
    EXPECT_FALSE(writer.active());

    // A device is no log: refused with the reason, and the action is left off.
    fixture.dialogs.answerSave(QStringLiteral("/dev/full"));
    // /dev/full is a device, not a regular file, so the log is refused with one alert naming the
    // path.
    log->setChecked(true);
    EXPECT_FALSE(writer.active());
    EXPECT_FALSE(log->isChecked());
    ASSERT_EQ(fixture.dialogs.alerts().size(), 1);
    EXPECT_EQ(fixture.dialogs.alerts().at(0).message, QStringLiteral("Cannot log to /dev/full."));
    EXPECT_TRUE(fixture.dialogs.alerts().at(0).informative.contains(QStringLiteral("device")))
            << fixture.dialogs.alerts().at(0).informative.toStdString();
}

TEST(SessionTerminalLog, LogActionStopsWithANoticeWhenTheDiskRunsFull)
{
    // An 8k file system is mounted for the log; without one the test is skipped.
    SmallDisk disk("8k");
    if (!disk.ok())
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    SessionFixture fixture;
    auto session = fixture.named(QStringLiteral("/tmp/log.flashkit"), {});
    QAction *log = session->sessionTerminal().actions().logToFile();
    TerminalLog &writer = session->terminal()->log();
    const QString path = disk.filePath(QStringLiteral("t.log"));
    fixture.dialogs.answerSave(path);
    log->setChecked(true);
    ASSERT_TRUE(writer.active());
    // 12000 bytes cannot fit in 8k, so a write fails for lack of space.
    session->terminal()->insertReceivedBytes(QByteArray(12000, 'x') + "\n");
    // The stop is seen only after the event loop runs, so the loop runs until the writer turns
    // inactive.
    ASSERT_TRUE(runLoopUntil([&] { return !writer.active(); }));
    EXPECT_FALSE(log->isChecked());
    EXPECT_EQ(session->terminalWindow()->statusBar()->currentMessage(),
              QStringLiteral("The log to %1 stopped: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(ENOSPC))));
    // A full disk gives only the status bar notice; no alert is shown.
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
}

TEST(SessionTerminalFind, FindWalksTheScrollbackAndNewDataBelowLeadsBack)
{
    SessionFixture fixture;
    auto session = fixture.named(QStringLiteral("/tmp/find.flashkit"), {});
    QMainWindow *window = session->terminalWindow();
    // The window is shown at a fixed size so the 300 lines overflow it and the view can scroll.
    window->resize(500, 300);
    window->show();
    Terminal *view = session->terminal();
    SessionTerminalActions &actions = session->sessionTerminal().actions();
    QByteArray text;
    for (int i = 0; i < 300; ++i)
        text += "line " + QByteArray::number(i) + (i % 100 == 7 ? " ERROR" : "") + "\n";
    view->insertReceivedBytes(text);
    // flushReceived puts the received bytes into the document at once, so the search sees all 300
    // lines.
    view->flushReceived();

    actions.find()->trigger();
    QLineEdit *field = actions.findField();
    field->setText(QStringLiteral("ERROR"));
    // Each Return in the field runs one search, forward or, with Shift, backward; the result is
    // the text of the block under the cursor.
    const auto findLine = [&](Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(field, Qt::Key_Return, modifiers);
        return view->textCursor().block().text();
    };
    EXPECT_EQ(findLine(Qt::NoModifier), "line 7 ERROR");
    EXPECT_EQ(findLine(Qt::NoModifier), "line 107 ERROR");
    EXPECT_EQ(findLine(Qt::NoModifier), "line 207 ERROR");
    // After the last match the search goes back to the first.
    EXPECT_EQ(findLine(Qt::NoModifier), "line 7 ERROR") << "wraps around";
    EXPECT_EQ(findLine(Qt::ShiftModifier), "line 207 ERROR") << "backwards, around the start";
    field->setText(QStringLiteral("absent"));
    findLine(Qt::NoModifier);
    // A search with no match leaves "Not found" in the status bar.
    EXPECT_EQ(window->statusBar()->currentMessage(), "Not found");

    // Read above the end: new text does not move the view, and says it is there.
    QScrollBar *bar = view->verticalScrollBar();
    // Scrolling to the top puts the view above the end, where new text must not move it.
    bar->setValue(0);
    EXPECT_TRUE(actions.newDataBelow()->isHidden());
    view->insertReceivedBytes("fresh\n");
    view->flushReceived();
    EXPECT_EQ(bar->value(), 0);
    // New text below a view that is not at the end is flagged as unseen, and the new-data button
    // shows.
    EXPECT_TRUE(view->hasUnseenOutput());
    EXPECT_FALSE(actions.newDataBelow()->isHidden());
    // The button scrolls to the end and hides again.
    actions.newDataBelow()->click();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(actions.newDataBelow()->isHidden());
    // At the end, new text follows.
    view->insertReceivedBytes(QByteArray(2000, 'x') + "\n");
    view->flushReceived();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(actions.newDataBelow()->isHidden());
}

TEST(SessionTerminalControlLines, LoweredLineOnAPortWithoutOneSaysSo)
{
    PseudoTerminal pty;
    SessionFixture fixture;
    fixture.registry.setPorts({{QStringLiteral("pty-a"), pty.slavePath()}});
    // The file lowers DTR, and the pseudo-terminal has no such line, so opening reports it in the
    // status bar.
    auto session = fixture.named(QStringLiteral("/tmp/dtr.flashkit"),
                                 {{SessionKeys::terminalSerialPort, QStringLiteral("pty-a")},
                                  {SessionKeys::terminalDtr, false}});
    session->sessionTerminal().open();
    ASSERT_TRUE(session->terminal()->connected());
    EXPECT_EQ(session->terminalWindow()->statusBar()->currentMessage(),
              QStringLiteral("This port has no DTR line."));
    // Lowering RTS after opening reports the missing RTS line the same way.
    session->sessionTerminal().actions().rts()->setChecked(false);
    EXPECT_EQ(session->terminalWindow()->statusBar()->currentMessage(),
              QStringLiteral("This port has no RTS line."));
}

TEST(SessionTerminalSendFile, ChosenFileReachesTheBoardWithProgressShown)
{
    PseudoTerminal pty;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("script.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(600, 'z') + "\n");
    }
    SessionFixture fixture;
    fixture.registry.setPorts({{QStringLiteral("pty-a"), pty.slavePath()}});
    auto session = fixture.named(QStringLiteral("/tmp/send.flashkit"),
                                 {{SessionKeys::terminalSerialPort, QStringLiteral("pty-a")},
                                  {SessionKeys::terminalBaudRate, qint64(57600)}});
    SessionTerminalActions &actions = session->sessionTerminal().actions();
    QStatusBar *status = session->terminalWindow()->statusBar();

    // Not open: nothing is asked.
    actions.sendFile()->trigger();
    // Triggered while the terminal is not open, the action only reports so in the status bar and
    // asks for no file.
    EXPECT_EQ(status->currentMessage(), QStringLiteral("The terminal is not open."));

    session->sessionTerminal().open();
    ASSERT_TRUE(session->terminal()->connected());
    // The open dialog is answered with the file's path before the action is triggered, so sending
    // starts at once.
    fixture.dialogs.answerOpen(path);
    actions.sendFile()->trigger();
    EXPECT_TRUE(actions.fileSender().sending());
    EXPECT_FALSE(actions.cancelSend()->isHidden());
    // While sending, the cancel button shows and the send action is disabled, so a second send
    // cannot start.
    EXPECT_FALSE(actions.sendFile()->isEnabled());
    // Paced from the event loop: read while it runs.
    QByteArray received;
    // Sending is paced by the event loop, so the master is read with a zero timeout inside the
    // loop until the final newline arrives.
    EXPECT_TRUE(runLoopUntil([&] {
        ptyio::readSome(pty.masterFd(), received, 0);
        return received.endsWith('\n');
    }));
    EXPECT_EQ(received, QByteArray(600, 'z') + "\n");
    // The status message follows the last byte, so the test waits for it.
    WAIT_FOR(status->currentMessage() == QStringLiteral("File sent."));
    EXPECT_TRUE(actions.cancelSend()->isHidden());
    EXPECT_TRUE(actions.sendFile()->isEnabled());
}
