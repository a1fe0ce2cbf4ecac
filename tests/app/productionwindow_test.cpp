// The production bench's window, opened from a session's Run menu (offscreen): Start, a board
// that passes and one that fails on emulated boards plugged into a watched folder, the counts, the
// state's colour, the session document kept in step with the serial numbers, Stop.
#include "boardprocess.h"
#include "sessionfixture.h"

#include "app/productionplan.h"
#include "app/productionsettingsform.h"
#include "app/productionwindow.h"
#include "model/plistfile.h"
#include "serial/extraports.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Tests that drive avrdude against emulated boards skip themselves when this file is not an
// executable. The check runs once, when the test program starts.
const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();

// Looks through each menu of the window's menu bar for the entry whose text is exactly "Production
// Bench…", ellipsis character included. Returns null when no menu holds it.
QAction *benchAction(QMainWindow *window)
{
    for (QAction *menu : window->menuBar()->actions())
        if (menu->menu())
            for (QAction *action : menu->menu()->actions())
                if (action->text() == QStringLiteral("Production Bench…"))
                    return action;
    return nullptr;
}

// Returns the first visible ProductionWindow among the top-level widgets. A window closed earlier
// is hidden, so it is passed over even if it still exists.
ProductionWindow *openedWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<ProductionWindow *>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Types into a field as a user does: what it held is replaced (an empty text deletes it).
void type(QLineEdit *field, const QString &text)
{
    // Focus and a full selection make the keystrokes replace the old text rather than add to it.
    field->setFocus();
    field->selectAll();
    // An empty string would send no keys and leave the selected text in place, so Delete is
    // pressed to clear it.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Delete);
    else
        QTest::keyClicks(field, text);
}

// setCurrentIndex alone does not emit activated, which Qt emits only for a user's choice. The
// signal is emitted by hand so that anything listening for it runs as it would after a click.
void choose(QComboBox *menu, int index)
{
    menu->setCurrentIndex(index);
    emit menu->activated(index);
}

// Joins the text of every label in the window, one per line. A test can then look for a message
// without knowing which label shows it.
QString shownMessage(ProductionWindow *window)
{
    QString text;
    for (QLabel *label : window->findChildren<QLabel *>())
        text += label->text() + u'\n';
    return text;
}

// Each test gets a fresh temporary folder holding the watched ports folder, the sketch image and
// the session file.
class ProductionWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The ports subfolder must exist before boards are linked into it.
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("ports")));
        // Points the extra-ports variable at the pattern ports/ttyV*, so a link created there as
        // ttyV1 or ttyV2 shows up as a serial port to the bench.
        qputenv(ExtraPorts::environmentVariable,
                QFile::encodeName(m_dir.filePath(QStringLiteral("ports/ttyV*"))));
        // The image is 300 bytes, with byte i set to the low eight bits of i*7. For example, i =
        // 40 gives 280, which is stored as 24 (0x18).
        QByteArray image(300, Qt::Uninitialized);
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(i * 7);
        ASSERT_TRUE(IntelHex::write(m_dir.filePath(QStringLiteral("sketch.hex")), image));
    }
    // Unsets the variable so later tests do not see this test's ports folder.
    void TearDown() override { qunsetenv(ExtraPorts::environmentVariable); }

    // Writes the dictionary to bench.flashkit, opens it as a session document and builds a
    // controller on it. Every call uses the same file name, so a second call in one test
    // overwrites the first session's file.
    std::unique_ptr<SessionController> session(const QVariantMap &dictionary)
    {
        const QString file = m_dir.filePath(QStringLiteral("bench.flashkit"));
        EXPECT_TRUE(PlistFile::write(file, dictionary));
        std::optional<SessionDocument> document = SessionDocument::open(file);
        EXPECT_TRUE(document);
        std::unique_ptr<SessionController> controller(
                SessionController::createFromDocument(std::move(*document),
                                                      QStringLiteral("/usr"),
                                                      m_fixture.services()));
        // The window is installed with the fixture's dialogs. Tests use these dialogs to script
        // the answer to a confirmation and to read back what was asked.
        ProductionWindow::install(controller.get(), &m_fixture.dialogs);
        return controller;
    }
    // Opens the bench through its menu entry, as a user would. It records a failed expectation and
    // returns null when the entry is missing.
    ProductionWindow *open(SessionController *controller)
    {
        QAction *action = benchAction(controller->window());
        EXPECT_TRUE(action);
        if (!action)
            return nullptr;
        action->trigger();
        return openedWindow();
    }
    QString sessionFile() const { return m_dir.filePath(QStringLiteral("bench.flashkit")); }
    // A file name matching ttyV* inside the watched folder, where a board's link makes it appear
    // as a port.
    QString port(const QString &name) const
    {
        return m_dir.filePath(QStringLiteral("ports/") + name);
    }

    QTemporaryDir m_dir;
    SessionFixture m_fixture;
};

// Follows one run from Start to Stop: a board that passes, then a board that fails, with the
// counts, colours, list and session document checked after each.
TEST_F(ProductionWindowTest, StartProgramsBoardsAndShowsEachOneGreenOrRed)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    // The serial number goes into flash, after the sketch (the Uno's bootloader takes EEPROM
    // writes only with a confirmation).
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))},
             {ProductionKeys::serialNumber, true},
             {ProductionKeys::serialStart, 41},
             {ProductionKeys::serialMemory, QStringLiteral("flash")},
             {ProductionKeys::serialAddress, 0x1000}});
    QAction *action = benchAction(controller->window());
    ASSERT_TRUE(action);
    action->trigger();
    ProductionWindow *window = openedWindow();
    ASSERT_TRUE(window);
    // Before Start there is no bench, and only Start is enabled.
    EXPECT_FALSE(window->bench());
    EXPECT_TRUE(window->startButton()->isEnabled());
    EXPECT_FALSE(window->stopButton()->isEnabled());

    window->startButton()->click();
    // If Start fails, the last label's text is printed, since that label carries the window's
    // message.
    ASSERT_TRUE(window->bench()) << window->findChildren<QLabel *>().last()->text().toStdString();
    EXPECT_TRUE(window->stopButton()->isEnabled());
    EXPECT_FALSE(window->startButton()->isEnabled());

    BoardProcess good;
    ASSERT_TRUE(good.isReady());
    // The emulated board's port is exposed by linking its link's target into the watched folder.
    // The bench then finds it there as ttyV1.
    ASSERT_TRUE(
            QFile::link(QFileInfo(good.linkPath()).symLinkTarget(), port(QStringLiteral("ttyV1"))));
    // Programming a board through avrdude can take a while, so this waits up to 60 seconds.
    WAIT_FOR_MS(window->bench()->passed() == 1, 60000);
    EXPECT_TRUE(window->stateLabel()->text().startsWith(QStringLiteral("PASS")));
    EXPECT_EQ(window->stateLabel()->palette().color(QPalette::Window), QColor(0x2e, 0xa0, 0x43));
    // The start number 41 is 0x29. Stored in four bytes at 0x1000 with the low byte first, it
    // reads 29 00 00 00 in flash.
    EXPECT_EQ(good.flash().mid(0x1000, 4).toHex(), QByteArray("29000000"));
    // The document holds the stored next number as saved: no question on closing.
    EXPECT_EQ(controller->document().dictionary().value(ProductionKeys::serialNext).toLongLong(),
              42);
    // The bench wrote the next number into the file as well as the document, so the session has
    // nothing unsaved.
    EXPECT_FALSE(controller->document().hasUnsavedChanges());

    // This board is emulated with 128 bytes of flash, fewer than the 300-byte image, and the test
    // expects it to fail.
    BoardProcess small({QStringLiteral("--flash-size"), QStringLiteral("128")});
    ASSERT_TRUE(small.isReady());
    ASSERT_TRUE(QFile::link(QFileInfo(small.linkPath()).symLinkTarget(),
                            port(QStringLiteral("ttyV2"))));
    WAIT_FOR_MS(window->bench()->failed() == 1, 60000);
    EXPECT_TRUE(window->stateLabel()->text().startsWith(QStringLiteral("FAIL")));
    EXPECT_EQ(window->stateLabel()->palette().color(QPalette::Window), QColor(0xd0, 0x21, 0x21));
    EXPECT_TRUE(window->countsLabel()->text().contains(QStringLiteral("Passed: 1")));
    EXPECT_TRUE(window->countsLabel()->text().contains(QStringLiteral("Failed: 1")));
    // The list shows the newest board first. The failed board sits on top with serial 42, the
    // number after the one the first board took.
    ASSERT_EQ(window->boardList()->count(), 2);
    EXPECT_TRUE(window->boardList()->item(0)->text().contains(QStringLiteral("FAIL")));
    EXPECT_TRUE(window->boardList()->item(0)->text().contains(QStringLiteral("serial 42")));
    EXPECT_TRUE(window->boardList()->item(1)->text().contains(QStringLiteral("PASS")));

    window->stopButton()->click();
    // Stopping finishes asynchronously, hence the wait before the state is checked.
    WAIT_FOR(!window->bench());
    EXPECT_EQ(window->stateLabel()->text(), QStringLiteral("Stopped"));
    EXPECT_TRUE(window->startButton()->isEnabled());
    window->close();
}

TEST_F(ProductionWindowTest, AnUnsavedSessionIsNotStarted)
{
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))}});
    // Changing a key in place makes the session differ from its file. Start must therefore refuse
    // and ask for a save.
    controller->document().dictionary()[QStringLiteral("lFuse")] = QStringLiteral("ff");
    benchAction(controller->window())->trigger();
    ProductionWindow *window = openedWindow();
    ASSERT_TRUE(window);
    window->startButton()->click();
    EXPECT_FALSE(window->bench());
    bool told = false;
    for (QLabel *label : window->findChildren<QLabel *>())
        told = told || label->text().startsWith(QStringLiteral("Save the session first"));
    EXPECT_TRUE(told);
    window->close();
}

// Checks that Start asks its confirmation on each press, and that declining leaves the bench
// unstarted.
TEST_F(ProductionWindowTest, AWarningIsAskedOnceAtStart)
{
    // An EEPROM serial number through the Uno's bootloader: the window asks, as an upload does.
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))},
             {ProductionKeys::serialNumber, true}});
    benchAction(controller->window())->trigger();
    ProductionWindow *window = openedWindow();
    ASSERT_TRUE(window);
    // The scripted dialog declines, so no bench may start, and exactly one question must have been
    // recorded.
    m_fixture.dialogs.answerConfirm(false);
    window->startButton()->click();
    EXPECT_FALSE(window->bench());
    ASSERT_EQ(m_fixture.dialogs.confirmations().size(), 1)
            << window->findChildren<QLabel *>().at(3)->text().toStdString();
    EXPECT_TRUE(m_fixture.dialogs.confirmations().at(0).message.contains(QStringLiteral("EEPROM")));

    // The second press asks again, which brings the count to two. Accepting it arms the bench.
    m_fixture.dialogs.answerConfirm(true);
    window->startButton()->click();
    ASSERT_TRUE(window->bench());
    EXPECT_TRUE(window->bench()->isArmed());
    EXPECT_EQ(m_fixture.dialogs.confirmations().size(), 2);
    window->stopButton()->click();
    WAIT_FOR(!window->bench());
    window->close();
}

// ---------------------------------------------------------------------------------------------
// The settings panel

TEST_F(ProductionWindowTest, OpeningTheSettingsChangesNothingAndSavingKeepsTheFileAsItWas)
{
    // Values in the forms a hand-edited file may hold them.
    const QVariantMap production{{ProductionKeys::ports, QStringLiteral("2341:0043")},
                                 {ProductionKeys::serialNumber, QStringLiteral("YES")},
                                 {ProductionKeys::serialStart, QStringLiteral("100")},
                                 {ProductionKeys::serialStep, 4},
                                 {ProductionKeys::serialWidth, 4},
                                 {ProductionKeys::serialMemory, QStringLiteral("EEPROM")},
                                 {ProductionKeys::serialAddress, QStringLiteral("0x10")},
                                 {ProductionKeys::serialByteOrder, QStringLiteral("Big")},
                                 {ProductionKeys::serialNext, 120}};
    // The production keys are written in the loose forms a hand-edited file may hold: a string
    // "YES" for on, numbers as strings, and capitalised words.
    QVariantMap dictionary = production;
    dictionary[QStringLiteral("hexPath")] = m_dir.filePath(QStringLiteral("sketch.hex"));
    std::unique_ptr<SessionController> controller = session(dictionary);
    const QVariantMap before = controller->document().dictionary();
    ProductionWindow *window = open(controller.get());
    ASSERT_TRUE(window);
    ProductionSettingsForm *form = window->settingsForm();
    EXPECT_EQ(form->portsField()->text(), QStringLiteral("2341:0043"));
    EXPECT_TRUE(form->serialBox()->isChecked());
    EXPECT_EQ(form->startField()->text(), QStringLiteral("100"));
    EXPECT_EQ(form->stepField()->text(), QStringLiteral("4"));
    EXPECT_EQ(form->addressField()->text(), QStringLiteral("0x10"));
    // Index 0 of the memory menu is EEPROM and index 1 is flash. Likewise, index 1 of the
    // byte-order menu is big.
    EXPECT_EQ(form->memoryMenu()->currentIndex(), 0);
    EXPECT_EQ(form->byteOrderMenu()->currentIndex(), 1);
    EXPECT_EQ(form->nextLabel()->text(), QStringLiteral("120"));
    // Reset is offered because the file holds a stored next number.
    EXPECT_TRUE(form->resetButton()->isEnabled());
    EXPECT_TRUE(form->problemLabel()->text().isEmpty())
            << form->problemLabel()->text().toStdString();

    // Opening the panel must not rewrite these values into their usual forms, or the session would
    // count as changed.
    EXPECT_EQ(controller->document().dictionary(), before);
    EXPECT_FALSE(controller->document().hasUnsavedChanges());
    ASSERT_TRUE(controller->saver().save());
    const std::optional<QVariantMap> saved = PlistFile::read(sessionFile());
    ASSERT_TRUE(saved);
    // Saving writes each value back exactly as it was read, the string "YES" included.
    for (auto it = production.begin(); it != production.end(); ++it)
        EXPECT_EQ(saved->value(it.key()), it.value()) << it.key().toStdString();
    window->close();

    // A file without the keys shows the defaults and gains none of them.
    std::unique_ptr<SessionController> plain = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))}});
    ProductionWindow *plainWindow = open(plain.get());
    ASSERT_TRUE(plainWindow);
    EXPECT_FALSE(plainWindow->settingsForm()->serialBox()->isChecked());
    EXPECT_FALSE(plainWindow->settingsForm()->startField()->isEnabled());
    EXPECT_FALSE(plainWindow->settingsForm()->resetButton()->isEnabled());
    EXPECT_FALSE(plain->document().hasUnsavedChanges());
    ASSERT_TRUE(plain->saver().save());
    // None of the production keys may be added by opening and saving.
    for (const QString &key : production.keys())
        EXPECT_FALSE(PlistFile::read(sessionFile())->contains(key)) << key.toStdString();
    plainWindow->close();
}

TEST_F(ProductionWindowTest, EditsSetTheKeysAndADefaultValueRemovesItsKey)
{
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))}});
    ProductionWindow *window = open(controller.get());
    ASSERT_TRUE(window);
    ProductionSettingsForm *form = window->settingsForm();
    // Read after each edit to see what the form stored.
    const QVariantMap &dictionary = controller->document().dictionary();

    // Turning serial numbers on stores true, marks the session changed and enables the number
    // fields.
    form->serialBox()->click();
    EXPECT_EQ(dictionary.value(ProductionKeys::serialNumber), QVariant(true));
    EXPECT_TRUE(controller->document().hasUnsavedChanges());
    EXPECT_TRUE(form->startField()->isEnabled());

    struct Edit
    {
        QLineEdit *field;
        QString typed;
        QString key;
        QVariant stored; // invalid: the key is absent
    };
    // Each field gets a value and then its default. The default removes the key: an empty ports or
    // step field, start 1, width 4 and address 0x0. Hexadecimal is accepted, so step "0x10" is
    // stored as 16.
    const Edit edits[] = {
            {form->portsField(),
             QStringLiteral("/dev/ttyACM*"),
             ProductionKeys::ports,
             QStringLiteral("/dev/ttyACM*")},
            {form->portsField(), QString(), ProductionKeys::ports, QVariant()},
            {form->startField(), QStringLiteral("1000"), ProductionKeys::serialStart, qint64(1000)},
            {form->startField(), QStringLiteral("1"), ProductionKeys::serialStart, QVariant()},
            {form->stepField(), QStringLiteral("0x10"), ProductionKeys::serialStep, qint64(16)},
            {form->stepField(), QString(), ProductionKeys::serialStep, QVariant()},
            {form->widthField(), QStringLiteral("2"), ProductionKeys::serialWidth, qint64(2)},
            {form->widthField(), QStringLiteral("4"), ProductionKeys::serialWidth, QVariant()},
            {form->addressField(),
             QStringLiteral("0x1F0"),
             ProductionKeys::serialAddress,
             qint64(0x1f0)},
            {form->addressField(),
             QStringLiteral("0x0"),
             ProductionKeys::serialAddress,
             QVariant()},
            // Not a number: kept as typed, for the plan to refuse.
            {form->addressField(),
             QStringLiteral("0x"),
             ProductionKeys::serialAddress,
             QStringLiteral("0x")},
            {form->addressField(), QStringLiteral("12"), ProductionKeys::serialAddress, qint64(12)},
    };
    // The edits apply in order, so each one starts from the state the previous one left.
    for (const Edit &edit : edits) {
        type(edit.field, edit.typed);
        EXPECT_EQ(dictionary.value(edit.key), edit.stored)
                << edit.key.toStdString() << " " << edit.typed.toStdString();
    }

    // A non-default choice stores a lowercase word ("flash", "big"). Going back to index 0 removes
    // the key.
    choose(form->memoryMenu(), 1);
    EXPECT_EQ(dictionary.value(ProductionKeys::serialMemory), QVariant(QStringLiteral("flash")));
    choose(form->memoryMenu(), 0);
    EXPECT_FALSE(dictionary.contains(ProductionKeys::serialMemory));
    choose(form->byteOrderMenu(), 1);
    EXPECT_EQ(dictionary.value(ProductionKeys::serialByteOrder), QVariant(QStringLiteral("big")));
    choose(form->byteOrderMenu(), 0);
    EXPECT_FALSE(dictionary.contains(ProductionKeys::serialByteOrder));

    // Back at every default: the session is as saved again.
    type(form->addressField(), QString());
    form->serialBox()->click();
    EXPECT_FALSE(dictionary.contains(ProductionKeys::serialNumber));
    EXPECT_FALSE(form->startField()->isEnabled());
    // No key is left that the file lacks, so the session counts as unchanged again. The changed
    // state follows the content, not the number of edits made.
    EXPECT_FALSE(controller->document().hasUnsavedChanges());
    window->close();
}

TEST_F(ProductionWindowTest, BadValuesAreNamedInTheWindowAndStartRefusesUntilFixed)
{
    // Each case opens its own session with serial numbers on and then types values that the panel
    // must name as invalid.
    struct Case
    {
        const char *name;
        QVariantMap file; // beyond serial numbers on and the sketch
        QString width;    // typed into the width field
        QString start;    // typed into the start field (empty: left alone)
        QString named;    // the key the message names
    };
    // Worked limits: two bytes hold at most 65535, below 70000, and one byte holds at most 255,
    // below a stored next number of 300. A width of 0 or of 9 is named in the same way.
    const Case cases[] = {
            {"width 0", {}, QStringLiteral("0"), {}, ProductionKeys::serialWidth},
            {"width 9", {}, QStringLiteral("9"), {}, ProductionKeys::serialWidth},
            {"start past two bytes",
             {},
             QStringLiteral("2"),
             QStringLiteral("70000"),
             ProductionKeys::serialStart},
            {"next past one byte",
             {{ProductionKeys::serialNext, 300}},
             QStringLiteral("1"),
             {},
             ProductionKeys::serialNext},
    };
    // Each case overwrites the session file and gets its own controller and window, which go away
    // at the end of the iteration.
    for (const Case &c : cases) {
        QVariantMap dictionary = c.file;
        dictionary[QStringLiteral("hexPath")] = m_dir.filePath(QStringLiteral("sketch.hex"));
        dictionary[ProductionKeys::serialNumber] = true;
        std::unique_ptr<SessionController> controller = session(dictionary);
        ProductionWindow *window = open(controller.get());
        ASSERT_TRUE(window) << c.name;
        ProductionSettingsForm *form = window->settingsForm();
        type(form->widthField(), c.width);
        if (!c.start.isEmpty())
            type(form->startField(), c.start);
        // The problem label must name the offending key as soon as the value is typed, before
        // Start is pressed.
        EXPECT_TRUE(form->problemLabel()->text().contains(c.named))
                << c.name << ": " << form->problemLabel()->text().toStdString();
        // Saved, so that only the bad value stands in the way.
        ASSERT_TRUE(controller->saver().save()) << c.name;
        // Once the session is saved, the refusal can only come from the bad value.
        window->startButton()->click();
        EXPECT_FALSE(window->bench()) << c.name;
        EXPECT_TRUE(shownMessage(window).contains(QStringLiteral("Invalid production setting")))
                << c.name << ": " << shownMessage(window).toStdString();
        window->close();
    }
}

TEST_F(ProductionWindowTest, StartChecksAgainWhatTheSessionWindowChanged)
{
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))},
             {ProductionKeys::serialNumber, true},
             {ProductionKeys::serialMemory, QStringLiteral("flash")}});
    ProductionWindow *window = open(controller.get());
    ASSERT_TRUE(window);
    // The form sees no problem while the flash image is present.
    EXPECT_TRUE(window->settingsForm()->problemLabel()->text().isEmpty());
    // The flash image is taken away in the session window: nothing to place the number in.
    controller->document().dictionary().remove(QStringLiteral("hexPath"));
    window->startButton()->click();
    EXPECT_FALSE(window->bench());
    // The dictionary was changed behind the form's back, so only Start's own check can find that
    // flash has no image to place the number in.
    EXPECT_TRUE(
            window->settingsForm()->problemLabel()->text().contains(ProductionKeys::serialMemory));
    window->close();
}

// Checks that an address is measured against the part's EEPROM size once avrdude has reported it.
TEST_F(ProductionWindowTest, AnAddressPastThePartsMemoryIsNamedOnceAvrdudeIsKnown)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))},
             {ProductionKeys::serialNumber, true}});
    ProductionWindow *window = open(controller.get());
    ASSERT_TRUE(window);
    ProductionSettingsForm *form = window->settingsForm();
    // The ATmega328P has 1024 bytes of EEPROM: four bytes at 0x3fd run past it.
    type(form->addressField(), QStringLiteral("0x3fd"));
    // The part's size is only known after avrdude answers, so the message may take up to 30
    // seconds to appear.
    WAIT_FOR_MS(!form->problemLabel()->text().isEmpty(), 30000);
    EXPECT_TRUE(form->problemLabel()->text().contains(QStringLiteral("does not fit")))
            << form->problemLabel()->text().toStdString();
    ASSERT_TRUE(controller->saver().save());
    window->startButton()->click();
    EXPECT_FALSE(window->bench());
    EXPECT_TRUE(shownMessage(window).contains(QStringLiteral("1024 bytes")));

    type(form->addressField(), QStringLiteral("0x3fc"));
    // avrdude's answer is already known here, so the message clears at once without waiting.
    EXPECT_TRUE(form->problemLabel()->text().isEmpty())
            << form->problemLabel()->text().toStdString();
    window->close();
}

TEST_F(ProductionWindowTest, SerialNumbersSetInThePanelAreWrittenIntoEachBoard)
{
    if (!haveAvrdude)
        GTEST_SKIP() << "needs /usr/bin/avrdude";
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))}});
    ProductionWindow *window = open(controller.get());
    ASSERT_TRUE(window);
    ProductionSettingsForm *form = window->settingsForm();
    form->serialBox()->click();
    // 0x4d is 77, so the next label starts with 77 until a board is programmed.
    type(form->startField(), QStringLiteral("0x4d"));
    type(form->stepField(), QStringLiteral("3"));
    type(form->widthField(), QStringLiteral("2"));
    choose(form->memoryMenu(), 1);
    type(form->addressField(), QStringLiteral("0x1000"));
    choose(form->byteOrderMenu(), 1);
    EXPECT_TRUE(form->nextLabel()->text().startsWith(QStringLiteral("77 ")))
            << form->nextLabel()->text().toStdString();

    // The bench programs what the file holds: unsaved, Start asks for a save first.
    window->startButton()->click();
    EXPECT_FALSE(window->bench());
    EXPECT_TRUE(shownMessage(window).contains(QStringLiteral("Save the session first")));
    ASSERT_TRUE(controller->saver().save());

    window->startButton()->click();
    ASSERT_TRUE(window->bench()) << shownMessage(window).toStdString();
    // The panel is disabled while the bench runs and enabled again after Stop.
    EXPECT_FALSE(form->isEnabled());
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    ASSERT_TRUE(QFile::link(QFileInfo(board.linkPath()).symLinkTarget(),
                            port(QStringLiteral("ttyV1"))));
    WAIT_FOR_MS(window->bench()->passed() == 1, 60000);
    // 77 in two bytes with the high byte first reads 00 4d at 0x1000.
    EXPECT_EQ(board.flash().mid(0x1000, 2).toHex(), QByteArray("004d"));
    // After one board, 77 plus the step of 3 gives 80. The label and the saved file both hold it.
    EXPECT_EQ(form->nextLabel()->text(), QStringLiteral("80"));
    EXPECT_EQ(PlistFile::read(sessionFile())->value(ProductionKeys::serialNext).toLongLong(), 80);
    window->stopButton()->click();
    WAIT_FOR(!window->bench());
    EXPECT_TRUE(form->isEnabled());
    EXPECT_FALSE(controller->document().hasUnsavedChanges());

    // Reset asks first, and says what it risks.
    m_fixture.dialogs.answerConfirm(false);
    form->resetButton()->click();
    ASSERT_EQ(m_fixture.dialogs.confirmations().size(), 1);
    EXPECT_TRUE(
            m_fixture.dialogs.confirmations().at(0).informative.contains(QStringLiteral("twice")));
    EXPECT_TRUE(controller->document().dictionary().contains(ProductionKeys::serialNext));
    EXPECT_FALSE(controller->document().hasUnsavedChanges());
    m_fixture.dialogs.answerConfirm(true);
    // Accepted, Reset removes the stored number, which leaves the session changed and the label
    // back at the start value 77.
    form->resetButton()->click();
    EXPECT_FALSE(controller->document().dictionary().contains(ProductionKeys::serialNext));
    EXPECT_TRUE(controller->document().hasUnsavedChanges());
    EXPECT_TRUE(form->nextLabel()->text().startsWith(QStringLiteral("77 ")));
    window->close();
}

} // namespace
