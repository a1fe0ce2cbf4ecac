// The session window: settings shown in and taken from the controls, ports, tabs, choosers,
// frames and typed text.
#include "boardprocess.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "model/plistfile.h"
#include "model/sessionsettings.h"
#include "session/console.h"
#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

namespace {

QString selectedTitle(const QComboBox *menu)
{
    return menu->currentIndex() < 0 ? QStringLiteral("<none>") : menu->currentText();
}

// Collects every item's text in menu order, so a whole menu can be compared against one expected
// list.
QStringList titles(const QComboBox *menu)
{
    QStringList all;
    for (int i = 0; i < menu->count(); ++i)
        all << menu->itemText(i);
    return all;
}

// Google Test builds a new fixture object for each TEST_F, so every test below starts with its own
// SessionFixture and nothing queued in its registry or dialogs carries over from an earlier test.
class SessionControllerTest : public ::testing::Test
{
protected:
    SessionFixture fixture;
};

TEST_F(SessionControllerTest, untitledSessionShowsTheDefaultsAndCountsAsUnchanged)
{
    // An untitled controller starts from the default settings; the checks below compare its
    // working dictionary with the saved copy, and that comparison is what "unchanged" means here.
    auto controller = fixture.untitled();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->document().dictionary(), SessionSettings::defaults());
    EXPECT_EQ(controller->document().savedDictionary(), controller->document().dictionary());
    // The untitled session holds no frame keys at all, not even empty ones.
    EXPECT_FALSE(controller->document().dictionary().contains(SessionKeys::windowFrame));
    EXPECT_FALSE(controller->document().dictionary().contains(SessionKeys::terminalWindowFrame));
    EXPECT_EQ(controller->document().originalSerialPort(), QString());
    EXPECT_EQ(controller->document().originalTerminalPort(), QString());
    EXPECT_TRUE(controller->document().untitled());

    Ui::SessionWindow *ui = controller->ui();
    EXPECT_EQ(selectedTitle(ui->partNumberMenu), "ATmega328P");
    EXPECT_EQ(selectedTitle(ui->programmerMenu), "Arduino UNO");
    EXPECT_EQ(selectedTitle(ui->baudMenu), "9600");
    EXPECT_EQ(ui->designator->text(), "9600 / 8-N-1");
    EXPECT_TRUE(ui->crlf->isChecked());
    EXPECT_EQ(ui->downloadDirectory->text(), "~");
    EXPECT_EQ(controller->window()->windowTitle(), "Untitled 1");
    // The part menu is filled with 113 entries.
    EXPECT_EQ(ui->partNumberMenu->count(), 113);
    // The 46 programmer rows come first; the presets follow them.
    EXPECT_EQ(ui->programmerMenu->itemText(45), "pAVR Serial Programmer");
    // Indices 0 to 45 are the 46 programmer rows. Index 46 is not asserted, so the test fixes only
    // where the programmer rows end and where a preset appears.
    EXPECT_EQ(ui->programmerMenu->itemText(47), "Arduino Mega 2560");

    // Set up as the window opens: abort, the read buttons, the terminal button and the close
    // message hidden.
    for (QWidget *w : {static_cast<QWidget *>(ui->abortButton),
                       static_cast<QWidget *>(ui->readButton),
                       static_cast<QWidget *>(ui->readFuseButton),
                       static_cast<QWidget *>(ui->readLockButton),
                       static_cast<QWidget *>(ui->openTerminalButton),
                       static_cast<QWidget *>(ui->closeMessage)})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();

    // Reading the untouched controls back must give exactly the defaults; any control that reads
    // back differently would make a new session look changed.
    controller->settingsForm().collectSettings();
    EXPECT_EQ(controller->document().dictionary(), controller->document().savedDictionary());
}

TEST_F(SessionControllerTest, fileValuesAreShownAndSurviveAnUpdate)
{
    // Each case opens a file holding only its map, collects the controls back, and checks one key
    // and whether the dictionary still equals the saved one.
    struct Case
    {
        const char *name;
        QVariantMap file;
        QString key;
        QVariant afterUpdate; // what collectSettings stores
        bool unchanged;       // the session still counts as unchanged
    };
    // Worked cases: "m328p" matches no part title, so the menu selects nothing and collecting
    // stores "" (changed). 9650 is kept although no baud entry has it. Terminal Bits 9 matches no
    // item's tag, so collecting stores qint64(0) (changed). Unplugged port names and unknown keys
    // pass through untouched.
    const Case cases[] = {
            {"only programmer",
             {{"programmer", "Atmel AVR ISP mkII"}},
             "programmer",
             "Atmel AVR ISP mkII",
             true},
            {"identifier instead of title", {{"avrDevice", "m328p"}}, "avrDevice", "", false},
            {"baud not a multiple of 100 is kept",
             {{"Terminal Baud Rate", qint64(9650)}},
             "Terminal Baud Rate",
             qint64(9650),
             true},
            {"port not plugged in",
             {{"AVR Serial Port", "ttyUSB7"}},
             "AVR Serial Port",
             "ttyUSB7",
             true},
            {"terminal port not plugged in",
             {{"Terminal Serial Port", "ttyACM3"}},
             "Terminal Serial Port",
             "ttyACM3",
             true},
            {"unknown key kept", {{"Board Notes", "blue one"}}, "Board Notes", "blue one", true},
            {"tag no item carries",
             {{"Terminal Bits", qint64(9)}},
             "Terminal Bits",
             qint64(0),
             false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh controller, so the cases do not share any window state.
        auto controller = fixture.named(QStringLiteral("/tmp/x.flashkit"), c.file);
        ASSERT_TRUE(controller);
        controller->settingsForm().collectSettings();
        EXPECT_EQ(controller->document().dictionary().value(c.key), c.afterUpdate);
        EXPECT_EQ(controller->document().dictionary() == controller->document().savedDictionary(),
                  c.unchanged);
    }
}

// The reset option is newer than most session files: off, the key is absent, so such a file
// opens and closes unchanged.
TEST_F(SessionControllerTest, theResetOptionIsAKeyOnlyWhileOn)
{
    // This file has only a programmer and no touch key, as a file saved before the option existed.
    auto controller = fixture.named(QStringLiteral("/tmp/old.flashkit"),
                                    {{"programmer", "Arduino"}});
    QCheckBox *box = controller->ui()->touchBox;
    EXPECT_FALSE(box->isChecked());
    // Off, on, off: the key is absent while off, true while on, and removed again on the third
    // step. The dictionary then equals the saved one again and hasUnsavedChanges returns to false,
    // so it follows the dictionary's contents rather than a flag set by any edit.
    const struct
    {
        bool on;
        bool stored;
        bool changed;
    } steps[] = {{false, false, false}, {true, true, true}, {false, false, false}};
    for (const auto &step : steps) {
        box->setChecked(step.on);
        controller->settingsForm().collectSettings();
        EXPECT_EQ(controller->document().dictionary().contains(SessionKeys::touchAt1200),
                  step.stored)
                << step.on;
        if (step.stored) {
            EXPECT_EQ(controller->document().dictionary().value(SessionKeys::touchAt1200),
                      QVariant(true));
        }
        EXPECT_EQ(controller->document().hasUnsavedChanges(), step.changed) << step.on;
    }
    // A file that stores the key as true checks the box, and collecting writes the same true back,
    // so the session stays unchanged.
    auto on = fixture.named(QStringLiteral("/tmp/on.flashkit"), {{SessionKeys::touchAt1200, true}});
    EXPECT_TRUE(on->ui()->touchBox->isChecked());
    on->settingsForm().collectSettings();
    EXPECT_FALSE(on->document().hasUnsavedChanges());
}

TEST_F(SessionControllerTest, valuesOfTheWrongKindShowNothingAndStayUntilTheUserSaves)
{
    // Each value has the wrong type for its control: a number for a path, text for the baud rate
    // and the CRLF box, a list for the part, and a number for "Dode Position".
    const QVariantMap file{{"hexPath", qint64(42)},
                           {"Terminal Baud Rate", "fast"},
                           {"Terminal Send CRLF", "maybe"},
                           {"avrDevice", QVariantList{1, 2}},
                           {"Dode Position", qint64(7)}};
    auto controller = fixture.named(QStringLiteral("/tmp/x.flashkit"), file);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->ui()->hexFileField->text(), QString());
    EXPECT_EQ(controller->ui()->baudMenu->currentIndex(), -1);
    EXPECT_EQ(controller->ui()->partNumberMenu->currentIndex(), -1);
    // Until the controls are collected, the dictionary keeps the file's raw value untouched.
    EXPECT_EQ(controller->document().dictionary().value("hexPath"), QVariant(qint64(42)));

    // Collecting overwrites the raw values with what the empty controls hold: "" for the path and
    // qint64(0) for the baud rate.
    controller->settingsForm().collectSettings();
    EXPECT_EQ(controller->document().dictionary().value("hexPath"), QVariant(QString()));
    EXPECT_EQ(controller->document().dictionary().value("Terminal Baud Rate"), QVariant(qint64(0)));
}

TEST_F(SessionControllerTest, portMenusFollowThePortTable)
{
    // The fixture's registry supplies the port list that both port menus are filled from.
    fixture.registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}, {"ttyUSB0", "/dev/ttyUSB0"}});
    auto controller = fixture.named(QStringLiteral("/tmp/x.flashkit"),
                                    {{"AVR Serial Port", "ttyUSB0"},
                                     {"Terminal Serial Port", "ttyACM0"}});
    Ui::SessionWindow *ui = controller->ui();
    // The serial menu lists each port followed by "(Dynamic)"; the terminal menu lists only the
    // ports.
    EXPECT_EQ(titles(ui->serialPortMenu), QStringList({"ttyACM0", "ttyUSB0", "(Dynamic)"}));
    EXPECT_EQ(titles(ui->terminalPortMenu), QStringList({"ttyACM0", "ttyUSB0"}));
    EXPECT_EQ(selectedTitle(ui->serialPortMenu), "ttyUSB0");
    EXPECT_EQ(selectedTitle(ui->terminalPortMenu), "ttyACM0");
    // The port table keeps its paths in the same order as the menu titles, so the first two paths
    // match the first two titles.
    EXPECT_EQ(controller->portMenus().table().path().mid(0, 2),
              QStringList({"/dev/ttyACM0", "/dev/ttyUSB0"}));

    // After the port list empties, refilling leaves only "(Dynamic)" on the serial menu and
    // nothing on the terminal menu. fillTerminalPortMenu takes the list findPorts returns, so it
    // reflects the registry only when called after the change.
    fixture.registry.setPorts({});
    controller->portMenus().fillSerialPortMenu();
    controller->portMenus().fillTerminalPortMenu(controller->portMenus().findPorts());
    EXPECT_EQ(titles(ui->serialPortMenu), QStringList({"(Dynamic)"}));
    EXPECT_EQ(ui->terminalPortMenu->count(), 0);
}

TEST_F(SessionControllerTest, tabsShowOnlyTheirOwnButtons)
{
    auto controller = fixture.untitled();
    Ui::SessionWindow *ui = controller->ui();
    // One row per tab gives which buttons that tab shows: upload, the five read buttons, and the
    // open-terminal button.
    struct Row
    {
        const char *tab;
        bool upload, reads, openTerminal;
    };
    const Row rows[] = {
            {"Program", true, false, false},
            {"Dump", false, true, false},
            {"Terminal", false, false, true},
            {"Device", false, false, false},
            {"Port", false, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tab);
        // Selects the tab by its text; the ASSERT that follows stops the row if no tab carries
        // that name.
        for (int i = 0; i < ui->tabMenu->count(); ++i) {
            if (ui->tabMenu->tabText(i) == QLatin1String(row.tab))
                ui->tabMenu->setCurrentIndex(i);
        }
        ASSERT_EQ(ui->tabMenu->tabText(ui->tabMenu->currentIndex()), QLatin1String(row.tab));
        EXPECT_EQ(!ui->uploadButton->isHidden(), row.upload);
        for (QWidget *b : {ui->readButton,
                           ui->readFuseButton,
                           ui->readEFuseButton,
                           ui->readHFuseButton,
                           ui->readLFuseButton})
            EXPECT_EQ(!b->isHidden(), row.reads) << b->objectName().toStdString();
        // The lock read button stays hidden on every tab, the Dump tab included.
        EXPECT_TRUE(ui->readLockButton->isHidden());
        EXPECT_EQ(!ui->openTerminalButton->isHidden(), row.openTerminal);
        EXPECT_TRUE(ui->closeMessage->isHidden()); // the terminal is not connected
    }
    // Closing the terminal while its tab is shown brings the open button back.
    ui->openTerminalButton->hide();
    // The open button was hidden by hand first, so a close that showed it again would be caught by
    // the check below.
    controller->sessionTerminal().close();
    EXPECT_TRUE(ui->openTerminalButton->isHidden()); // the Port tab is the current one
}

TEST_F(SessionControllerTest, choosersStoreAbsolutePathsAndCancelClears)
{
    auto controller = fixture.untitled();
    Ui::SessionWindow *ui = controller->ui();
    // An absolute path under the home folder, so the stored value can be compared as written.
    const QString image = QDir::homePath() + QStringLiteral("/blink.hex");

    // answerOpen sets what the next open dialog returns; std::nullopt acts as a cancelled dialog.
    fixture.dialogs.answerOpen(image);
    controller->fileChoosers().browseForHexFile();
    EXPECT_EQ(ui->hexFileField->text(), image);
    EXPECT_EQ(controller->document().dictionary().value("hexPath").toString(), image);

    // Cancelling the file chooser empties both the field and the dictionary entry.
    fixture.dialogs.answerOpen(std::nullopt);
    controller->fileChoosers().browseForHexFile();
    EXPECT_EQ(ui->hexFileField->text(), QString());
    EXPECT_EQ(controller->document().dictionary().value("hexPath").toString(), QString());

    // Cancelling the folder chooser resets it to the default "~" rather than emptying it.
    fixture.dialogs.answerOpen(std::nullopt);
    controller->fileChoosers().browseForDownloadFolder();
    EXPECT_EQ(ui->downloadDirectory->text(), "~");
    EXPECT_EQ(controller->document().dictionary().value("downloadFolder").toString(), "~");

    ui->hexOnly->setChecked(true);
    fixture.dialogs.answerOpen(std::nullopt);
    controller->fileChoosers().browseForEepromFile();
    // openOptions holds one entry per open dialog in this test, in order: hex (box off, no
    // extension filter), hex cancelled, folder (may create folders), and EEPROM with the box on
    // (only "hex").
    const auto options = fixture.dialogs.openOptions();
    ASSERT_EQ(options.size(), 4);
    EXPECT_TRUE(options[0].extensions.isEmpty());
    EXPECT_TRUE(options[0].chooseFiles && !options[0].chooseDirectories);
    EXPECT_TRUE(options[2].chooseDirectories && options[2].createDirectories);
    EXPECT_EQ(options[3].extensions, QStringList({"hex"}));
}

// With "Offer only .hex files" on, a name typed into the chooser must still end in ".hex": any
// other is refused with an alert and the field and its entry keep their value. Folders and the
// box off are not affected.
TEST_F(SessionControllerTest, hexOnlyChoosersAcceptOnlyHexNames)
{
    auto controller = fixture.untitled();
    Ui::SessionWindow *ui = controller->ui();
    // The hex file is chosen while the box is still off, so its field holds a known value for the
    // refused choice further down.
    const QString image = QStringLiteral("/home/user/blink.hex");
    fixture.dialogs.answerOpen(image);
    controller->fileChoosers().browseForHexFile();
    ui->hexOnly->setChecked(true);

    struct Row
    {
        const char *chosen;
        bool accepted;
    };
    const Row rows[] = {
            {"/etc/hostname", false},
            {"/home/user/blink.hex.txt", false},
            {"/home/user/hex", false},
            {"/home/user/other.hex", true},
            {"/home/user/UPPER.HEX", true}, // the chooser's listing ignores case too
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.chosen);
        // reset clears the recorded alerts before each row, so the alert count below belongs to
        // this row alone.
        fixture.dialogs.reset();
        const QString before = ui->eepromFileField->text();
        fixture.dialogs.answerOpen(QString::fromLatin1(row.chosen));
        controller->fileChoosers().browseForEepromFile();
        // An accepted name replaces the field; a refused one leaves whatever the field held before
        // the dialog. "blink.hex.txt" ends in ".txt" and "/home/user/hex" has no extension at all,
        // so both are refused.
        const QString expected = row.accepted ? QString::fromLatin1(row.chosen) : before;
        EXPECT_EQ(ui->eepromFileField->text(), expected);
        EXPECT_EQ(controller->document().dictionary().value("eepromPath").toString(), expected);
        EXPECT_EQ(fixture.dialogs.alerts().size(), row.accepted ? 0 : 1);
    }
    fixture.dialogs.reset();
    fixture.dialogs.answerOpen(QStringLiteral("/etc/hostname"));
    // The hex chooser keeps the same rule: the refusal names the chosen file and the option that
    // caused it, and the field keeps the image chosen earlier.
    controller->fileChoosers().browseForHexFile();
    ASSERT_EQ(fixture.dialogs.alerts().size(), 1);
    EXPECT_TRUE(fixture.dialogs.alerts()[0].message.contains("hostname"));
    EXPECT_TRUE(fixture.dialogs.alerts()[0].informative.contains("Offer only .hex files"));
    EXPECT_EQ(ui->hexFileField->text(), image);

    fixture.dialogs.answerOpen(QStringLiteral("/home/user/dumps"));
    // A folder choice is not checked against the extension.
    controller->fileChoosers().browseForDownloadFolder();
    EXPECT_EQ(ui->downloadDirectory->text(), "/home/user/dumps");
    ui->hexOnly->setChecked(false);
    // With the box off, any name is taken as chosen.
    fixture.dialogs.answerOpen(QStringLiteral("/etc/hostname"));
    controller->fileChoosers().browseForHexFile();
    EXPECT_EQ(ui->hexFileField->text(), "/etc/hostname");
}

TEST_F(SessionControllerTest, typedTextReachesTheDictionaryAtOnce)
{
    auto controller = fixture.untitled();
    // keyClicks types one character at a time, and the dictionary follows each keystroke without
    // collectSettings; the space and "%" in the path are stored literally.
    QTest::keyClicks(controller->ui()->hFuseField, QStringLiteral("d9"));
    QTest::keyClicks(controller->ui()->hexFileField, QStringLiteral("/tmp/a b%.hex"));
    EXPECT_EQ(controller->document().dictionary().value("hFuse").toString(), "d9");
    EXPECT_EQ(controller->document().dictionary().value("hexPath").toString(), "/tmp/a b%.hex");
}

TEST_F(SessionControllerTest, savedFramesAreRestoredWhenTheyLieOnAScreen)
{
    // A frame is stored as text, four numbers for x, y, width and height; text that does not
    // parse, lies off every screen, or is empty leaves the window where it opened.
    struct Case
    {
        const char *frame;
        bool restored;
    };
    // Within the offscreen screen (800×600), so that fitting it to the screen leaves it alone.
    const Case cases[] = {{"40 50 600 420", true},
                          {"garbage", false},
                          {"90000 90000 600 420", false},
                          {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame);
        auto controller = fixture.named(QStringLiteral("/tmp/x.flashkit"),
                                        {{"Dode Position", QString::fromLatin1(c.frame)}});
        // Its size may be held at the form's minimum, wider than this small screen.
        EXPECT_EQ(controller->window()->geometry().topLeft() == QPoint(40, 50), c.restored);
    }
}

TEST_F(SessionControllerTest, eitherWindowBecomingActiveActivatesTheSession)
{
    auto controller = fixture.untitled();
    controller->terminalWindow()->show();
    controller->terminalWindow()->activateWindow();
    // Activation arrives through the event loop, so WAIT_FOR polls until the host has recorded
    // one; the last one recorded must be this controller.
    WAIT_FOR(!fixture.host.activations.isEmpty());
    EXPECT_EQ(fixture.host.activations.constLast(), controller.get());
    fixture.host.activations.clear();
    controller->window()->activateWindow();
    // After the list is cleared, activating the session window itself must record an activation as
    // well.
    WAIT_FOR(!fixture.host.activations.isEmpty());
}

TEST_F(SessionControllerTest, clearEmptiesTheConsole)
{
    auto controller = fixture.untitled();
    // Text put into the view directly is removed by clear, so clear empties the view itself.
    controller->ui()->textView->setPlainText(QStringLiteral("old text"));
    controller->console().clear();
    EXPECT_EQ(controller->ui()->textView->toPlainText(), QString());
}

} // namespace

// The whole path from the window's buttons through avrdude to the emulated board and back into
// the console, in the console's colours.
TEST(SessionWindowWithBoard, programsAndReadsAFuseFromTheWindow)
{
    // The run needs a real avrdude; without it the test is skipped rather than failed.
    if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable())
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // The board starts with these fuse values; the hfuse value d9 is what the read at the end
    // expects to see.
    BoardProcess board(
            {QStringLiteral("--fuses"), QStringLiteral("lfuse=f7,hfuse=d9,efuse=fd,lock=ff")});
    ASSERT_TRUE(board.isReady());
    SessionFixture fixture;
    // The board's link is the only port there is, so the session's port name resolves to its path.
    fixture.registry.setPorts({{board.linkName(), board.linkPath()}});

    QTemporaryDir dir;
    QByteArray image(1024, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 7 + 3) & 0xff);
    // The space and "%" in the name show in the echoed command unquoted.
    const QString hex = dir.filePath(QStringLiteral("blink 100%.hex"));
    ASSERT_TRUE(IntelHex::write(hex, image));

    // The session file lives in the temporary folder, and its port and image keys point at the
    // board and the written image.
    auto controller = fixture.named(dir.filePath(QStringLiteral("board.flashkit")),
                                    {{"AVR Serial Port", board.linkName()}, {"hexPath", hex}});
    QPlainTextEdit *console = controller->ui()->textView;
    controller->ui()->uploadButton->click();
    // Waits up to 60 s for the run-time line, then for the run to end, before anything is checked.
    WAIT_FOR_MS(console->toPlainText().contains("[ Task runtime:"), 60000);
    WAIT_FOR(!controller->runs().isRunning());
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());
    EXPECT_EQ(board.flash().left(image.size()), image);
    // The echo is the arguments each followed by a space, then a blank line; "-c arduino -p m328p"
    // come from the default programmer and part.
    EXPECT_TRUE(console->toPlainText().startsWith(
            QStringLiteral("-c arduino -p m328p -P %1 -U flash:w:%2 \n\n")
                    .arg(board.linkPath(), hex)));

    // avrdude's own text is dark red and slanted; the echo and the run-time line are plain.
    const QTextDocument *document = console->document();
    // The first fragment of the document is the echoed command, drawn in black.
    const QTextCharFormat echo = document->firstBlock().begin().fragment().charFormat();
    EXPECT_EQ(echo.foreground().color(), QColor(Qt::black));
    bool sawToolText = false;
    // Walks every fragment of every block to find avrdude's verification message and check its
    // colour and slant.
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().text().contains(QLatin1String("bytes of flash verified"))) {
                sawToolText = true;
                EXPECT_EQ(it.fragment().charFormat().foreground().color(), Console::errorColor());
                EXPECT_TRUE(it.fragment().charFormat().fontItalic());
            }
        }
    }
    EXPECT_TRUE(sawToolText) << console->toPlainText().toStdString();

    // Reading the high fuse appends its value line and a blank line at the end of the console.
    controller->ui()->readHFuseButton->click();
    WAIT_FOR_MS(console->toPlainText().contains("Value of Fuse High Byte is 0xd9"), 60000);
    EXPECT_TRUE(console->toPlainText().endsWith("\nValue of Fuse High Byte is 0xd9\n\n"));
}

// The window's runs take relative image paths and dump folder from the session file's folder,
// whatever the working directory; the fields and the dictionary keep what the user wrote.
TEST(SessionRunsFromWindow, relativePathsAreTakenFromTheSessionFilesFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("package/bin")));
    // The package folder given to named() below holds bin/avrdude linked to STANDIN_TOOL, so the
    // session's runs use that program.
    ASSERT_TRUE(QFile::link(QStringLiteral(STANDIN_TOOL), dir.filePath("package/bin/avrdude")));
    // A dump is refused into a folder that does not exist.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("dumps")));
    // The images are checked before the run, so they exist; "~" is a private home.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("boards/images")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("home")));
    // Two small Intel HEX images, so the check made before a run finds files that exist.
    for (const char *image : {"boards/images/blink.hex", "home/e.hex"}) {
        QFile file(dir.filePath(QString::fromLatin1(image)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(":0100000001FE\n:00000001FF\n");
    }
    const QByteArray home = qgetenv("HOME");
    // HOME points at the temporary home, so "~/e.hex" resolves there; the scope guard restores it
    // on every exit, failed ASSERTs included.
    qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    const auto restoreHome = qScopeGuard([home] { qputenv("HOME", home); });
    SessionFixture fixture;
    // The EEPROM image through a bootloader is written once the user confirms.
    fixture.dialogs.answerConfirm(true);
    fixture.registry.setPorts({{QStringLiteral("ttyVx"), QStringLiteral("/dev/ttyVx")}});
    // Relative values resolve against boards/: "images/blink.hex" becomes boards/images/blink.hex,
    // "../dumps" becomes <dir>/dumps, and "~/e.hex" becomes HOME/e.hex.
    auto controller = fixture.named(dir.filePath(QStringLiteral("boards/board.flashkit")),
                                    {{"AVR Serial Port", "ttyVx"},
                                     {"hexPath", "images/blink.hex"},
                                     {"eepromPath", "~/e.hex"},
                                     {"downloadFolder", "../dumps"}},
                                    dir.filePath(QStringLiteral("package")));
    QPlainTextEdit *console = controller->ui()->textView;
    const QString boards = dir.filePath(QStringLiteral("boards"));

    controller->ui()->uploadButton->click();
    WAIT_FOR_MS(console->toPlainText().contains("[ Task runtime:"), 60000);
    WAIT_FOR(!controller->runs().isRunning());
    // The upload writes both flash and EEPROM, each path shown resolved to an absolute one.
    EXPECT_TRUE(console->toPlainText().startsWith(
            QStringLiteral("-c arduino -p m328p -P /dev/ttyVx -U flash:w:%1/images/blink.hex "
                           "-U eeprom:w:%2/e.hex \n\n")
                    .arg(boards, QDir::homePath())))
            << console->toPlainText().toStdString();

    // Clearing first makes the next wait see this read's run-time line and not the upload's.
    controller->ui()->clearButton->click();
    controller->ui()->readButton->click();
    WAIT_FOR_MS(console->toPlainText().contains("[ Task runtime:"), 60000);
    WAIT_FOR(!controller->runs().isRunning());
    EXPECT_TRUE(console->toPlainText().contains(
            // Read into a private folder inside the dump folder, then moved into place.
            QStringLiteral("-U flash:r:%1/.flashkit-dump-").arg(dir.filePath("dumps"))))
            << console->toPlainText().toStdString();

    // The field and the dictionary still hold the relative text the file gave them.
    EXPECT_EQ(controller->ui()->hexFileField->text(), "images/blink.hex");
    EXPECT_EQ(controller->document().dictionary().value("downloadFolder").toString(), "../dumps");
}
