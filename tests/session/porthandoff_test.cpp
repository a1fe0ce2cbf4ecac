// The board's port handed over for a run, through the session window (offscreen) and the real
// avrdude: the terminal lets go of the port and gets it back, on the board's port as it is after
// the run; a 1200-baud touch resets the board first and the run goes to the bootloader's port, a
// link that appears in a watched folder, or to the board's own port when none appears.
#include "boardprocess.h"
#include "pty.h"
#include "ptyio.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "model/sessionsettings.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "session/porthandoff.h"
#include "session/runfeedbackview.h"
#include "terminal/terminal.h"
#include "tool/toolcatalogue.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QTemporaryDir>

#include <cerrno>

#include <termios.h>
#include <unistd.h>

namespace {

constexpr int runTimeoutMilliseconds = 60000;

bool haveAvrdude()
{
    return QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();
}

// avrdude's catalogue read before the session's first Upload, as in a window already used: the
// Upload with an image then hands the port over at once rather than once the part's sizes come.
void readCatalogueFirst()
{
    ToolCatalogue::shared(QStringLiteral("/usr/bin/avrdude")).wait();
}

QByteArray testImage()
{
    QByteArray image(1024, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 13 + 5) & 0xff);
    return image;
}

QString terminalTitle(const SessionController &controller)
{
    return controller.terminalWindow()->windowTitle();
}

bool succeeded(const SessionController &controller)
{
    const std::optional<RunVerdict> &verdict = controller.feedback().lastVerdict();
    return verdict && verdict->succeeded();
}

speed_t lineSpeed(int masterFd)
{
    termios settings = {};
    return ::tcgetattr(masterFd, &settings) == 0 ? ::cfgetospeed(&settings) : speed_t(B0);
}

// The terminal is open on the emulated board when the user uploads: the run gets the port, and
// the terminal shows what the board's sketch prints once the run is over.
TEST(PortHandOff, TerminalOnTheBoardLetsTheUploadThroughAndShowsTheSketchAfterwards)
{
    if (!haveAvrdude())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board({QStringLiteral("--sketch-output"), QStringLiteral("sketch up\r\n")});
    ASSERT_TRUE(board.isReady());
    readCatalogueFirst();
    SessionFixture fixture;
    fixture.registry.setPorts({{board.linkName(), board.linkPath()}});
    QTemporaryDir dir;
    const QByteArray image = testImage();
    const QString hex = dir.filePath(QStringLiteral("sketch.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image));
    auto controller = fixture.named(dir.filePath(QStringLiteral("board.flashkit")),
                                    {{SessionKeys::avrSerialPort, board.linkName()},
                                     {SessionKeys::terminalSerialPort, board.linkName()},
                                     {SessionKeys::hexPath, hex}});
    controller->sessionTerminal().open();
    ASSERT_TRUE(controller->terminal()->connected());

    controller->ui()->uploadButton->click();
    // Released before avrdude starts: a terminal reading the line would take avrdude's answers.
    EXPECT_FALSE(controller->terminal()->connected());
    EXPECT_TRUE(terminalTitle(*controller).endsWith(board.linkName() + " (paused for upload)"))
            << terminalTitle(*controller).toStdString();

    WAIT_FOR_MS(controller->feedback().lastVerdict().has_value(), runTimeoutMilliseconds);
    EXPECT_TRUE(succeeded(*controller)) << controller->ui()->textView->toPlainText().toStdString();
    EXPECT_EQ(board.flash().left(image.size()), image);
    WAIT_FOR(controller->terminal()->toPlainText().contains("sketch up"));
    EXPECT_TRUE(controller->terminal()->connected());
    EXPECT_TRUE(controller->sessionTerminal().opened());
    EXPECT_TRUE(controller->terminalWindow()->isVisible());
    EXPECT_TRUE(terminalTitle(*controller).endsWith("\u2014 " + board.linkName()))
            << terminalTitle(*controller).toStdString();
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
}

// The ports of a watched folder, a monitor that tells the session of each change as the
// application does, and a board that resets into a bootloader on its own port.
class TouchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_sketch.isOpen());
        qputenv(ExtraPorts::environmentVariable, QFile::encodeName(m_dir.filePath("ttyV*")));
        readCatalogueFirst();
    }
    void TearDown() override { qunsetenv(ExtraPorts::environmentVariable); }

    std::unique_ptr<SessionController> session(const QVariantMap &dictionary)
    {
        SessionServices services = fixture.services();
        services.registry = &m_registry;
        services.portGate = &m_gate;
        auto controller = std::unique_ptr<SessionController>(
                SessionController::createNamed(m_dir.filePath("board.flashkit"),
                                               dictionary,
                                               "/usr",
                                               services));
        QObject::connect(&m_monitor,
                         &PortMonitor::portsChanged,
                         controller.get(),
                         [this, &controller] {
                             controller->serialPortsChanged(true, m_monitor.ports());
                         });
        m_monitor.start();
        return controller;
    }
    void link(const QString &target, const QString &name)
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(m_dir.filePath(name)).constData()),
                  0);
    }
    void unlink(const QString &name)
    {
        ASSERT_EQ(::unlink(QFile::encodeName(m_dir.filePath(name)).constData()), 0);
    }
    // The test image as a hex file in the folder.
    QString imageFile()
    {
        const QString hex = m_dir.filePath(QStringLiteral("sketch.hex"));
        EXPECT_TRUE(IntelHex::write(hex, testImage()));
        return hex;
    }

    SessionFixture fixture;
    QTemporaryDir m_dir;
    PseudoTerminal m_sketch; // the board's port while its sketch runs
    SystemPortRegistry m_registry;
    PortEventGate m_gate;
    PortMonitor m_monitor{m_registry, m_gate, std::make_unique<LinuxPortWatch>()};
};

TEST_F(TouchTest, TheRunGoesToTheBootloadersPortAndTheTerminalFollowsTheBoardBack)
{
    if (!haveAvrdude())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess bootloader;
    ASSERT_TRUE(bootloader.isReady());
    const QByteArray image = testImage();
    const QString hex = imageFile();
    link(m_sketch.slavePath(), "ttyV0");
    auto controller = session({{SessionKeys::avrSerialPort, "ttyV0"},
                               {SessionKeys::terminalSerialPort, "ttyV0"},
                               {SessionKeys::hexPath, hex},
                               {SessionKeys::touchAt1200, true}});
    ASSERT_TRUE(controller->ui()->touchBox->isChecked());
    controller->sessionTerminal().open();
    ASSERT_TRUE(controller->terminal()->connected());
    ptyio::writeAll(m_sketch.masterFd(), "before\n");
    WAIT_FOR(controller->terminal()->toPlainText().contains("before"));

    controller->ui()->uploadButton->click();
    EXPECT_TRUE(terminalTitle(*controller).endsWith("ttyV0 (paused for upload)"));
    EXPECT_TRUE(controller->feedback().isWaitingForPort());
    EXPECT_TRUE(controller->ui()->runStatus->text().contains("waiting for its bootloader's port"))
            << controller->ui()->runStatus->text().toStdString();
    EXPECT_FALSE(controller->ui()->cancelSearchButton->isHidden());
    // The board sees the touch and resets: its port goes, the bootloader's comes.
    WAIT_FOR(lineSpeed(m_sketch.masterFd()) == speed_t(B1200));
    unlink("ttyV0");
    link(QFileInfo(bootloader.linkPath()).symLinkTarget(), "ttyV1");

    WAIT_FOR_MS(controller->feedback().lastVerdict().has_value(), runTimeoutMilliseconds);
    EXPECT_TRUE(succeeded(*controller)) << controller->ui()->textView->toPlainText().toStdString();
    EXPECT_TRUE(controller->ui()->textView->toPlainText().startsWith(
            QStringLiteral("-c arduino -p m328p -P %1 ").arg(m_dir.filePath("ttyV1"))))
            << controller->ui()->textView->toPlainText().toStdString();
    EXPECT_EQ(bootloader.flash().left(image.size()), image);
    EXPECT_TRUE(controller->ui()->cancelSearchButton->isHidden());
    // The board is still in its bootloader: the terminal waits for it.
    EXPECT_TRUE(terminalTitle(*controller).endsWith("(paused for upload)"));

    // The bootloader leaves, the sketch starts and prints before its port is open again.
    unlink("ttyV1");
    ptyio::writeAll(m_sketch.masterFd(), "sketch says hi\n");
    link(m_sketch.slavePath(), "ttyV0");
    WAIT_FOR(controller->terminal()->toPlainText().contains("sketch says hi"));
    EXPECT_TRUE(terminalTitle(*controller).endsWith("\u2014 ttyV0"))
            << terminalTitle(*controller).toStdString();
    EXPECT_EQ(controller->ui()->serialPortMenu->currentText(), "ttyV0");
    EXPECT_EQ(controller->ui()->terminalPortMenu->currentText(), "ttyV0");
    // The board's port going and coming was the reset, not a loss to tell the user of.
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
    // Typing reaches the board again.
    controller->terminal()->transmitCharacters(QStringLiteral("x"));
    EXPECT_EQ(ptyio::readThrough(m_sketch.masterFd(), 'x'), QByteArray("x"));
}

// As Linux often does, the bootloader gets the name the board's port had, and the board gets it
// back after the run: the run goes to the bootloader, and neither port's going is an alert.
TEST_F(TouchTest, TheBootloaderMayTakeTheBoardsName)
{
    if (!haveAvrdude())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess bootloader;
    ASSERT_TRUE(bootloader.isReady());
    const QByteArray image = testImage();
    const QString hex = imageFile();
    link(m_sketch.slavePath(), "ttyV0");
    auto controller = session({{SessionKeys::avrSerialPort, "ttyV0"},
                               {SessionKeys::hexPath, hex},
                               {SessionKeys::touchAt1200, true}});
    int events = 0;
    QObject::connect(&m_monitor, &PortMonitor::portsChanged, controller.get(), [&] { ++events; });

    controller->ui()->uploadButton->click();
    WAIT_FOR(lineSpeed(m_sketch.masterFd()) == speed_t(B1200));
    unlink("ttyV0");
    WAIT_FOR(events == 1 && controller->ui()->serialPortMenu->currentIndex() < 0);
    link(QFileInfo(bootloader.linkPath()).symLinkTarget(), "ttyV0");
    WAIT_FOR_MS(controller->feedback().lastVerdict().has_value(), runTimeoutMilliseconds);
    EXPECT_TRUE(succeeded(*controller)) << controller->ui()->textView->toPlainText().toStdString();
    EXPECT_EQ(bootloader.flash().left(image.size()), image);
    EXPECT_TRUE(controller->portHandOff().boardIsAway()) << "the bootloader's port is still there";

    // The bootloader leaves (the selected port vanishes) and the board comes back.
    unlink("ttyV0");
    WAIT_FOR(events == 3);
    EXPECT_EQ(controller->ui()->serialPortMenu->currentIndex(), -1);
    link(m_sketch.slavePath(), "ttyV0");
    WAIT_FOR(controller->ui()->serialPortMenu->currentText() == "ttyV0");
    EXPECT_FALSE(controller->portHandOff().boardIsAway());
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
    // The reset, the run and the board's return needed no terminal window.
    EXPECT_FALSE(controller->sessionTerminal().windowBuilt());
}

TEST_F(TouchTest, WithoutANewPortTheRunUsesTheBoardsOwnAndCancelRunsNothing)
{
    if (!haveAvrdude())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    BoardProcess board; // answers on its own port: no bootloader port appears
    ASSERT_TRUE(board.isReady());
    link(QFileInfo(board.linkPath()).symLinkTarget(), "ttyV0");
    const QString hex = imageFile();
    auto controller = session({{SessionKeys::avrSerialPort, "ttyV0"},
                               {SessionKeys::hexPath, hex},
                               {SessionKeys::touchAt1200, true}});
    controller->portHandOff().setTimeouts(300, 1000);
    QPlainTextEdit *console = controller->ui()->textView;

    controller->ui()->uploadButton->click();
    EXPECT_TRUE(controller->feedback().isWaitingForPort());
    EXPECT_FALSE(controller->runs().isRunning());
    WAIT_FOR_MS(controller->feedback().lastVerdict().has_value(), runTimeoutMilliseconds);
    EXPECT_TRUE(succeeded(*controller)) << console->toPlainText().toStdString();
    EXPECT_TRUE(console->toPlainText().startsWith(
            QStringLiteral("-c arduino -p m328p -P %1 ").arg(m_dir.filePath("ttyV0"))));

    // Cancel during the wait: no run, the status line as it was, ready for the next request.
    const QString verdictLine = controller->ui()->runStatus->text();
    controller->portHandOff().setTimeouts(60000, 1000);
    controller->ui()->uploadButton->click();
    ASSERT_TRUE(controller->feedback().isWaitingForPort());
    controller->ui()->cancelSearchButton->click();
    WAIT_FOR(!controller->feedback().isWaitingForPort());
    QTest::qWait(50); // a run that wrongly started would echo its arguments by now
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_EQ(console->toPlainText().count("-c arduino"), 1);
    EXPECT_EQ(controller->ui()->runStatus->text(), verdictLine);
    EXPECT_TRUE(controller->ui()->cancelSearchButton->isHidden());
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());

    // Closing the window, or quitting, during the wait ends it without a run, whatever the
    // answer to the question about unsaved changes.
    controller->ui()->uploadButton->click();
    ASSERT_TRUE(controller->feedback().isWaitingForPort());
    fixture.dialogs.answerClose(Dialogs::CloseAnswer::Cancel);
    controller->window()->close();
    WAIT_FOR(!controller->feedback().isWaitingForPort());
    QTest::qWait(50);
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_EQ(console->toPlainText().count("-c arduino"), 1);
    controller->ui()->uploadButton->click();
    ASSERT_TRUE(controller->feedback().isWaitingForPort());
    controller->closer().askToEnd(); // as a quit asks every session
    WAIT_FOR(!controller->feedback().isWaitingForPort());
    QTest::qWait(50);
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_EQ(console->toPlainText().count("-c arduino"), 1);
    EXPECT_FALSE(controller->sessionTerminal().windowBuilt());
}

TEST_F(TouchTest, APortThatTakesNoTouchIsRefusedAndNothingRuns)
{
    QFile plain(m_dir.filePath("ttyV0"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly)); // listed by name, but no terminal
    plain.close();
    // A sound image, so that the checks before the run pass and the reset is what fails.
    ASSERT_TRUE(IntelHex::write(m_dir.filePath("x.hex"), QByteArray(16, '\x55')));
    SessionFixture local;
    local.registry.setPorts({{"ttyV0", plain.fileName()}});
    auto controller = local.named(m_dir.filePath("board.flashkit"),
                                  {{SessionKeys::avrSerialPort, "ttyV0"},
                                   {SessionKeys::hexPath, m_dir.filePath("x.hex")},
                                   {SessionKeys::touchAt1200, true}});
    controller->ui()->uploadButton->click();
    ASSERT_EQ(local.dialogs.alerts().size(), 1);
    EXPECT_EQ(local.dialogs.alerts().first().message,
              "The board could not be reset into its bootloader.");
    EXPECT_FALSE(controller->feedback().isWaitingForPort());
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_TRUE(controller->ui()->textView->toPlainText().isEmpty());

    // A port this user may not open is refused as any run on it would be, and is not touched.
    PseudoTerminal board;
    local.registry.setPorts({{"ttyV0", board.slavePath()}});
    controller->portMenus().fillSerialPortMenu();
    controller->ui()->serialPortMenu->setCurrentIndex(0);
    controller->runs().operations().setPortAccess(
            PortAccess([](const QByteArray &) { return EACCES; }));
    controller->ui()->uploadButton->click();
    ASSERT_EQ(local.dialogs.alerts().size(), 2);
    EXPECT_EQ(local.dialogs.alerts().last().message,
              "You may not use the serial port " + board.slavePath() + ".");
    EXPECT_NE(lineSpeed(board.masterFd()), speed_t(B1200));
    EXPECT_FALSE(controller->feedback().isWaitingForPort());
}

} // namespace
