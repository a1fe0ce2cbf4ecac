// The session knows the board: the programmer speed and presets, avrdude's own catalogue in the
// menus, the checks before a run, the bootloader's limits and the part found from the device's
// signature. Offscreen, with Debian's avrdude and the emulated board.
#include "boardprocess.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "session/runfeedbackview.h"
#include "tool/toolcatalogue.h"

#include <gtest/gtest.h>

#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();
constexpr int runTimeoutMs = 60000;

QString selectedTitle(const QComboBox *menu)
{
    return menu->currentIndex() < 0 ? QString() : menu->currentText();
}

QString consoleText(const SessionController &controller)
{
    return controller.ui()->textView->toPlainText();
}

QByteArray image(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 29 + 3) ^ (i >> 4));
    return bytes;
}

// A package folder whose bin/avrdude runs Debian's avrdude with arguments of the test's after the
// session's own, so that the console still shows exactly the command line the session built.
class AvrdudePackage
{
public:
    explicit AvrdudePackage(const QString &extraArguments)
    {
        QDir().mkpath(m_dir.filePath(QStringLiteral("bin")));
        QFile script(m_dir.filePath(QStringLiteral("bin/avrdude")));
        if (script.open(QIODevice::WriteOnly)) {
            script.write(QStringLiteral("#!/bin/sh\nexec /usr/bin/avrdude \"$@\" %1\n")
                                 .arg(extraArguments)
                                 .toUtf8());
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

class SessionBoardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveAvrdude)
            GTEST_SKIP() << "needs /usr/bin/avrdude";
    }
    QString hexFile(int size)
    {
        const QString path = m_dir.filePath(QStringLiteral("sketch.hex"));
        EXPECT_TRUE(IntelHex::write(path, image(size)));
        return path;
    }
    std::unique_ptr<SessionController> session(BoardProcess &board,
                                               const QVariantMap &values,
                                               const QString &package = QStringLiteral("/usr"))
    {
        fixture.registry.setPorts({{board.linkName(), board.linkPath()}});
        QVariantMap dictionary{{"AVR Serial Port", board.linkName()}};
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            dictionary.insert(it.key(), it.value());
        return fixture.named(m_dir.filePath(QStringLiteral("board.flashkit")), dictionary, package);
    }
    // Starts a run and waits for its own verdict (not a previous run's).
    template<typename Start>
    static void runAndWait(SessionController &controller, Start start)
    {
        QSignalSpy verdicts(&controller.feedback(), &RunFeedbackView::verdictReady);
        start();
        WAIT_FOR_MS(verdicts.count() == 1, runTimeoutMs);
        WAIT_FOR(!controller.runs().isRunning());
    }

    SessionFixture fixture;
    QTemporaryDir m_dir;
};

// A package whose avrdude answers the catalogue's questions ("-c ?", "-p ?", "-p */d") only once
// let go, and is Debian's avrdude for everything else.
class HeldCatalogue
{
public:
    HeldCatalogue()
    {
        QDir().mkpath(m_dir.filePath(QStringLiteral("bin")));
        QFile script(toolPath());
        if (script.open(QIODevice::WriteOnly)) {
            script.write("#!/bin/sh\ncase \"$2\" in '?'|'*/d') while [ ! -e '"
                         + QFile::encodeName(gate()) + "' ]; do sleep 0.02; done;; esac\n"
                         + "exec /usr/bin/avrdude \"$@\"\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    QString path() const { return m_dir.path(); }
    QString toolPath() const { return m_dir.filePath(QStringLiteral("bin/avrdude")); }
    void letGo() const
    {
        QFile file(gate());
        file.open(QIODevice::WriteOnly);
    }
    bool read() const
    {
        return ToolCatalogue::shared(toolPath()).wait_for(std::chrono::seconds(0))
               == std::future_status::ready;
    }

private:
    QString gate() const { return m_dir.filePath(QStringLiteral("go")); }
    QTemporaryDir m_dir;
};

} // namespace

// A bootloader at 57600 bit/s answers only a run at its speed: the older Nano's preset, or the
// speed typed into the field; avrdude's default does not reach it. avrdude tries to reach it once
// instead of ten times, each try waiting seconds for the answer that never comes.
TEST_F(SessionBoardTest, TheProgrammerSpeedReachesTheBootloader)
{
    BoardProcess board({QStringLiteral("--baud"), QStringLiteral("57600")});
    ASSERT_TRUE(board.isReady());
    const AvrdudePackage oneTry(QStringLiteral("-x attempts=1"));
    const QString hex = hexFile(600);
    struct Case
    {
        const char *name;
        const char *programmer;
        const char *speed; // typed into the field
        const char *head;  // the command line's start, after "-P" port
        bool succeeds;
    };
    const Case cases[] = {
            {"the older Nano's preset", "Arduino Nano (old bootloader)", "", " -b 57600 -U", true},
            {"typed speed", "Arduino UNO", "57600", " -b 57600 -U", true},
            {"the typed speed wins over the preset's",
             "Arduino Nano (old bootloader)",
             "115200",
             " -b 115200 -U",
             false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = session(board,
                                  {{"programmer", c.programmer}, {"hexPath", hex}},
                                  oneTry.path());
        Ui::SessionWindow *ui = controller->ui();
        ASSERT_EQ(selectedTitle(ui->programmerMenu), c.programmer);
        QTest::keyClicks(ui->speedField, QString::fromLatin1(c.speed));
        runAndWait(*controller, [&] { ui->uploadButton->click(); });
        EXPECT_TRUE(consoleText(*controller)
                            .startsWith(QStringLiteral("-c arduino -p m328p -P ") + board.linkPath()
                                        + QString::fromLatin1(c.head)))
                << consoleText(*controller).toStdString();
        EXPECT_EQ(controller->feedback().lastVerdict()->succeeded(), c.succeeds)
                << controller->feedback().lastVerdict()->text.toStdString();
        if (c.succeeds) {
            EXPECT_EQ(board.flash().left(600), image(600));
        }
    }
}

// A file that holds the speed as a number (<integer>57600</integer>, or a real without a
// fraction) is shown, used and kept as it is, as one holding the text.
TEST_F(SessionBoardTest, AProgrammerSpeedStoredAsANumberIsShownUsedAndKept)
{
    BoardProcess board({QStringLiteral("--baud"), QStringLiteral("57600")});
    ASSERT_TRUE(board.isReady());
    const QString hex = hexFile(600);
    const struct
    {
        const char *name;
        QVariant speed;
    } rows[] = {
            {"integer", qint64(57600)},
            {"real without a fraction", 57600.0},
            {"text", QStringLiteral("57600")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto controller = session(board,
                                  {{"programmer", "Arduino UNO"},
                                   {"hexPath", hex},
                                   {"Programmer Speed", row.speed}});
        Ui::SessionWindow *ui = controller->ui();
        EXPECT_EQ(ui->speedField->text(), QStringLiteral("57600"));
        controller->settingsForm().collectSettings();
        EXPECT_EQ(controller->document().dictionary().value("Programmer Speed"), row.speed);
        EXPECT_FALSE(controller->document().hasUnsavedChanges());
        runAndWait(*controller, [&] { ui->uploadButton->click(); });
        EXPECT_TRUE(consoleText(*controller)
                            .startsWith(QStringLiteral("-c arduino -p m328p -P ") + board.linkPath()
                                        + QStringLiteral(" -b 57600 ")))
                << consoleText(*controller).toStdString();
        EXPECT_TRUE(controller->feedback().lastVerdict()->succeeded())
                << controller->feedback().lastVerdict()->text.toStdString();
    }
    EXPECT_EQ(board.flash().left(600), image(600));
}

// The speed is kept under its own key, absent while the field is empty, so older files open as
// they are; a text that is no speed is refused before anything runs.
TEST_F(SessionBoardTest, TheSpeedFieldAndItsKey)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    auto controller = session(board, {});
    Ui::SessionWindow *ui = controller->ui();
    controller->settingsForm().collectSettings();
    EXPECT_FALSE(controller->document().dictionary().contains("Programmer Speed"));
    EXPECT_TRUE(controller->document().dictionary() == controller->document().savedDictionary());

    QTest::keyClicks(ui->speedField, QStringLiteral("fast"));
    EXPECT_EQ(controller->document().dictionary().value("Programmer Speed").toString(), "fast");
    ui->uploadButton->click();
    ASSERT_EQ(fixture.dialogs.alerts().size(), 1);
    EXPECT_EQ(fixture.dialogs.alerts().first().message, "Invalid programmer speed.");
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_TRUE(consoleText(*controller).isEmpty());

    ui->speedField->selectAll();
    QTest::keyClick(ui->speedField, Qt::Key_Delete);
    controller->settingsForm().collectSettings();
    EXPECT_FALSE(controller->document().dictionary().contains("Programmer Speed"));

    // A preset's speed shows as the field's hint.
    ui->programmerMenu->setCurrentIndex(ui->programmerMenu->findText("Arduino Mega 2560"));
    EXPECT_TRUE(ui->speedField->placeholderText().startsWith("115200"));
}

// avrdude's own programmers and parts follow the built-in rows once a menu is used; a session
// file that names one of them opens with it selected.
TEST_F(SessionBoardTest, AvrdudesCatalogueFillsTheMenus)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    auto plain = session(board, {});
    Ui::SessionWindow *ui = plain->ui();
    const int partsAtOpen = ui->partNumberMenu->count();
    EXPECT_EQ(ui->partNumberMenu->findText("ATmega4809"), -1); // nothing read at start-up
    QFocusEvent focus(QEvent::FocusIn);
    QApplication::sendEvent(ui->partSearch, &focus);
    WAIT_FOR(ui->partNumberMenu->count() > partsAtOpen + 150);
    EXPECT_GE(ui->programmerMenu->findText(
                      "Wiring for bootloader using STK500 v2 protocol (wiring)"),
              0);
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega328P"); // the selection stays

    // Typing part of a name finds the part.
    ui->partSearch->completer()->setCompletionPrefix(QStringLiteral("4809"));
    ASSERT_GE(ui->partSearch->completer()->completionCount(), 1);
    emit ui->partSearch->completer()->activated(ui->partSearch->completer()->currentCompletion());
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega4809");

    auto named
            = session(board,
                      {{"avrDevice", "ATmega4809"},
                       {"programmer",
                        "Urclock programmer for urboot bootloaders using urprotocol (urclock)"}});
    EXPECT_EQ(selectedTitle(named->ui()->partNumberMenu), "ATmega4809");
    EXPECT_EQ(selectedTitle(named->ui()->programmerMenu),
              "Urclock programmer for urboot bootloaders using urprotocol (urclock)");
    named->settingsForm().collectSettings();
    EXPECT_TRUE(named->document().dictionary() == named->document().savedDictionary());

    auto unknown = session(board, {{"avrDevice", "ATmega9999"}});
    EXPECT_EQ(unknown->ui()->partNumberMenu->currentIndex(), -1);
    EXPECT_TRUE(consoleText(*unknown).contains("ATmega9999"))
            << consoleText(*unknown).toStdString();
}

// Detect reads the device's signature and selects its part; a run that fails on another part's
// signature offers the switch.
TEST_F(SessionBoardTest, ThePartOnTheBoardIsFoundFromItsSignature)
{
    BoardProcess board({QStringLiteral("--signature"), QStringLiteral("1e9801")}); // ATmega2560
    ASSERT_TRUE(board.isReady());
    auto controller = session(board, {});
    Ui::SessionWindow *ui = controller->ui();
    runAndWait(*controller, [&] { ui->detectButton->click(); });
    EXPECT_TRUE(
            consoleText(*controller)
                    .startsWith(
                            QStringLiteral("-c arduino -p m328p -P %1 -n").arg(board.linkPath())))
            << consoleText(*controller).toStdString();
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega2560");
    EXPECT_TRUE(ui->runStatus->text().contains("ATmega2560 (signature 1E 98 01)"))
            << ui->runStatus->text().toStdString();
    EXPECT_TRUE(fixture.dialogs.confirmations().isEmpty());

    // With the right part, Detect says so and changes nothing.
    runAndWait(*controller, [&] { ui->detectButton->click(); });
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega2560");

    // A fuse read with the wrong part fails on the signature; the switch is offered.
    ui->partNumberMenu->setCurrentIndex(ui->partNumberMenu->findText("ATmega328P"));
    fixture.dialogs.answerConfirm(true);
    runAndWait(*controller, [&] { ui->readHFuseButton->click(); });
    ASSERT_EQ(fixture.dialogs.confirmations().size(), 1);
    EXPECT_EQ(fixture.dialogs.confirmations().first().message,
              "The part on the board is ATmega2560, not ATmega328P.");
    EXPECT_EQ(fixture.dialogs.confirmations().first().details, "Switch to ATmega2560");
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega2560");
}

// Nothing reaches avrdude, and the board is not reset, when an image is broken or a bootloader
// is asked for what it cannot do; the EEPROM through a bootloader waits for the user's word.
TEST_F(SessionBoardTest, ChecksBeforeTheRunAndTheBootloadersLimits)
{
    BoardProcess board({QStringLiteral("--bootloader")});
    ASSERT_TRUE(board.isReady());
    const QString eeprom = m_dir.filePath(QStringLiteral("e.hex"));
    ASSERT_TRUE(IntelHex::write(eeprom, QByteArray(8, 'e')));
    struct Case
    {
        const char *name;
        QVariantMap values;
        const char *alert; // empty: a confirmation is asked instead
    };
    const Case cases[] = {
            {"missing image",
             {{"hexPath", m_dir.filePath("gone.hex")}},
             "The flash image cannot be used."},
            {"image too large", {{"hexPath", hexFile(40000)}}, "The flash image cannot be used."},
            {"fuse through the bootloader",
             {{"hFuse", "de"}},
             "Fuses and lock bits cannot be written through a bootloader."},
            {"EEPROM through the bootloader", {{"eepromPath", eeprom}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.dialogs.reset();
        auto controller = session(board, c.values);
        controller->ui()->uploadButton->click();
        // The first image checked waits for avrdude's list of parts.
        WAIT_FOR(!fixture.dialogs.alerts().isEmpty() || !fixture.dialogs.confirmations().isEmpty());
        if (*c.alert) {
            ASSERT_EQ(fixture.dialogs.alerts().size(), 1);
            EXPECT_EQ(fixture.dialogs.alerts().first().message, c.alert);
        } else {
            EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
            ASSERT_EQ(fixture.dialogs.confirmations().size(), 1); // answered Cancel
            EXPECT_TRUE(
                    fixture.dialogs.confirmations().first().informative.contains("land in flash"));
        }
        EXPECT_FALSE(controller->runs().isRunning());
        EXPECT_TRUE(consoleText(*controller).isEmpty()) << consoleText(*controller).toStdString();
    }

    // The bootloader's 0x00 for a fuse is not shown as the chip's value.
    auto controller = session(board, {});
    runAndWait(*controller, [&] { controller->ui()->readHFuseButton->click(); });
    EXPECT_TRUE(
            consoleText(*controller).contains("is the bootloader's answer, not the chip's fuse"))
            << consoleText(*controller).toStdString();
    EXPECT_FALSE(consoleText(*controller).contains("Value of Fuse High Byte"));
    EXPECT_FALSE(controller->feedback().lastVerdict()->succeeded());
}

// Verify only compares the chip with the images and writes nothing: a matching image passes, a
// differing one fails, and the flash stays as it was.
TEST_F(SessionBoardTest, VerifyOnlyComparesWithoutWriting)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    const QString hex = hexFile(512);
    auto writer = session(board, {{"hexPath", hex}});
    runAndWait(*writer, [&] { writer->ui()->uploadButton->click(); });
    ASSERT_TRUE(writer->feedback().lastVerdict()->succeeded());
    const QByteArray written = board.flash();

    const QString other = m_dir.filePath(QStringLiteral("other.hex"));
    ASSERT_TRUE(IntelHex::write(other, QByteArray(512, '\x5a')));
    struct Case
    {
        const char *name;
        QString image;
        bool succeeds;
    };
    const Case cases[] = {{"matching image", hex, true}, {"differing image", other, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = session(board, {{"hexPath", c.image}});
        controller->ui()->verifyOnlyBox->setChecked(true);
        EXPECT_EQ(controller->document().dictionary().value("Verify Only"), QVariant(true));
        runAndWait(*controller, [&] { controller->ui()->uploadButton->click(); });
        EXPECT_TRUE(consoleText(*controller).contains(QStringLiteral("-U flash:v:") + c.image))
                << consoleText(*controller).toStdString();
        EXPECT_EQ(controller->feedback().lastVerdict()->succeeded(), c.succeeds)
                << controller->feedback().lastVerdict()->text.toStdString();
        EXPECT_EQ(board.flash(), written);
    }
}

// An Upload whose images need the part's sizes while avrdude's catalogue is still being read
// waits for it with the window going on, and runs once it has come; a second press adds nothing.
TEST_F(SessionBoardTest, AnUploadWaitsForTheCatalogueWithoutHoldingTheWindow)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    const HeldCatalogue package;
    auto controller = session(board, {{"hexPath", hexFile(600)}}, package.path());
    Ui::SessionWindow *ui = controller->ui();
    QSignalSpy verdicts(&controller->feedback(), &RunFeedbackView::verdictReady);
    ui->uploadButton->click();
    // Back before the catalogue has been read.
    EXPECT_FALSE(package.read());
    EXPECT_FALSE(controller->runs().isRunning());
    EXPECT_TRUE(ui->runStatus->text().contains("Reading avrdude's list of parts"))
            << ui->runStatus->text().toStdString();
    ui->uploadButton->click();

    package.letGo();
    WAIT_FOR_MS(verdicts.count() == 1, runTimeoutMs);
    WAIT_FOR(!controller->runs().isRunning());
    EXPECT_TRUE(controller->feedback().lastVerdict()->succeeded())
            << controller->feedback().lastVerdict()->text.toStdString();
    EXPECT_EQ(board.flash().left(600), image(600));
    EXPECT_EQ(consoleText(*controller).count(QStringLiteral("[ Task runtime:")), 1)
            << consoleText(*controller).toStdString();
}

// Abort drops an Upload that waits for the catalogue, and a window closed meanwhile is
// not reached when the catalogue comes.
TEST_F(SessionBoardTest, AnUploadWaitingForTheCatalogueIsCancelledOrClosed)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    const HeldCatalogue package;
    const QString hex = hexFile(600);
    const QByteArray flash = board.flash();
    auto cancelled = session(board, {{"hexPath", hex}}, package.path());
    cancelled->ui()->uploadButton->click();
    cancelled->runs().abort(); // what Abort and Escape do
    EXPECT_EQ(cancelled->ui()->runStatus->text(), "Upload cancelled.");
    auto closed = session(board, {{"hexPath", hex}}, package.path());
    closed->ui()->uploadButton->click();
    closed.reset();

    // Called after the sessions' own waiters, which came first.
    bool arrived = false;
    QObject context;
    ToolCatalogue::whenRead(package.toolPath(), &context, [&arrived](const auto &) {
        arrived = true;
    });
    ASSERT_FALSE(package.read());
    package.letGo();
    WAIT_FOR_MS(arrived, runTimeoutMs);
    EXPECT_FALSE(cancelled->runs().isRunning());
    EXPECT_FALSE(cancelled->feedback().lastVerdict().has_value());
    EXPECT_TRUE(consoleText(*cancelled).isEmpty()) << consoleText(*cancelled).toStdString();
    EXPECT_EQ(board.flash(), flash);
}

// The window resolves its menus into a board by avrdude's ids: a part from avrdude's list gets the
// fuse guard, a USB programmer its USB port (none plugged in here, so refused in words, and the
// Port tab says so), a programmer that cannot reach the part is refused naming both.
TEST_F(SessionBoardTest, TheWindowChecksEveryProgrammerAndPartTheSameWay)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    struct Case
    {
        const char *name;
        QVariantMap values;
        bool asks;           // the fuse guard's question
        const char *alerted; // the start of the alert's message; empty: none
    };
    const Case cases[] = {
            {"a part from avrdude's list with reset disabled",
             {{"programmer", "Atmel AVR ISP"}, {"avrDevice", "ATmega168PA"}, {"hFuse", "59"}},
             true,
             ""},
            {"a USB programmer that is not plugged in",
             {{"programmer", "USBasp"}, {"avrDevice", "ATtiny85"}},
             false,
             "The programmer \u201cusbasp\u201d"},
            {"a programmer that cannot reach a UPDI part",
             {{"programmer", "USBasp"}, {"avrDevice", "ATtiny1614"}},
             false,
             "The programmer \u201cusbasp\u201d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = session(board, c.values);
        Ui::SessionWindow *ui = controller->ui();
        ASSERT_GE(ui->partNumberMenu->currentIndex(), 0) << "the part is selected from the list";
        const qsizetype asked = fixture.dialogs.confirmations().size();
        const qsizetype alerted = fixture.dialogs.alerts().size();
        fixture.dialogs.answerConfirm(false);
        ui->uploadButton->click();
        WAIT_FOR_MS(fixture.dialogs.confirmations().size() > asked
                            || fixture.dialogs.alerts().size() > alerted,
                    runTimeoutMs);
        EXPECT_EQ(fixture.dialogs.confirmations().size() > asked, c.asks);
        if (*c.alerted) {
            ASSERT_GT(fixture.dialogs.alerts().size(), alerted);
            EXPECT_TRUE(fixture.dialogs.alerts().last().message.startsWith(
                    QString::fromUtf8(c.alerted)))
                    << fixture.dialogs.alerts().last().message.toStdString();
            EXPECT_TRUE(fixture.dialogs.alerts().last().informative.contains("Nothing was sent"));
        }
        EXPECT_FALSE(controller->runs().isRunning());
        EXPECT_TRUE(consoleText(*controller).isEmpty()) << "nothing ran";
    }
    // The Port tab names the USB programmer's kind once avrdude has described it.
    auto usb = session(board, {{"programmer", "USBasp"}, {"avrDevice", "ATtiny85"}});
    usb->ui()->tabMenu->setCurrentWidget(usb->ui()->portTab);
    usb->window()->show();
    WAIT_FOR_MS(usb->ui()->usbProgrammerNote->isVisible(), runTimeoutMs);
    EXPECT_TRUE(usb->ui()->usbProgrammerNote->text().startsWith("None plugged in"))
            << usb->ui()->usbProgrammerNote->text().toStdString();
}

// Detect with avrdude 8.2, which prints the signature only when verbose, in a form of its own.
TEST_F(SessionBoardTest, DetectFindsThePartWithAvrdude8)
{
    const QByteArray eight = qgetenv("FLASHKIT_AVRDUDE8_PACKAGE");
    const QString package = eight.isEmpty() ? QStringLiteral("/opt/avrdude-8.2")
                                            : QString::fromLocal8Bit(eight);
    if (!QFileInfo(package + QStringLiteral("/bin/avrdude")).isExecutable())
        GTEST_SKIP() << "needs avrdude 8.2 in " << package.toStdString();
    BoardProcess board({QStringLiteral("--signature"), QStringLiteral("1e9801")}); // ATmega2560
    ASSERT_TRUE(board.isReady());
    auto controller = session(board, {}, package);
    Ui::SessionWindow *ui = controller->ui();
    runAndWait(*controller, [&] { ui->detectButton->click(); });
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega2560")
            << consoleText(*controller).toStdString();
    EXPECT_TRUE(ui->runStatus->text().contains("ATmega2560 (signature 1E 98 01)"))
            << ui->runStatus->text().toStdString();
}
