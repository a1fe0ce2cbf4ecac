// The named fuse view (offscreen): in step with the hex fields both ways, the factory values, a
// part without data; and through the session window with the real avrdude and the emulated board:
// a read of every fuse fills the fields and the bits, and fuse values that lock the chip away are
// written only once the user confirms them.
#include "boardprocess.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "session/fusewindow.h"
#include "session/runfeedbackview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The part menu and the five fields of a session's Program tab, edits stored as the session
// stores them.
class FuseView : public ::testing::Test
{
protected:
    // Fills the menu straight from the part catalogue so that Catalogues::indexOfTitle gives menu
    // indices, picks the ATmega328P, and hooks every field before the FuseWindow exists, so the
    // window starts on that part and the list catches every edit it makes.
    void SetUp() override
    {
        for (const CatalogueRow &row : Catalogues::part())
            partMenu.addItem(QString::fromLatin1(row.title));
        choosePart("ATmega328P");
        // Only textEdited is recorded, and setText never emits it, so the list holds what
        // FuseWindow wrote back as a user's edit and nothing from the tests' own setText calls.
        for (QLineEdit *field : {&fuse, &lFuse, &hFuse, &eFuse, &lock})
            QObject::connect(field,
                             &QLineEdit::textEdited,
                             field,
                             [this, field](const QString &text) {
                                 edits.append({field, text});
                             });
        window = std::make_unique<FuseWindow>(
                FuseWindow::Parts{&partMenu, {&fuse, &lFuse, &hFuse, &eFuse}, &lock, nullptr});
    }

    void choosePart(const char *title)
    {
        partMenu.setCurrentIndex(
                Catalogues::indexOfTitle(Catalogues::part(), QString::fromLatin1(title)));
    }
    QComboBox partMenu;
    QLineEdit fuse, lFuse, hFuse, eFuse, lock;
    QList<std::pair<QLineEdit *, QString>> edits;
    // Declared last, so it is destroyed first, while the menu and fields its Parts point at still
    // exist.
    std::unique_ptr<FuseWindow> window;
};

TEST_F(FuseView, TypedHexMovesTheBits)
{
    struct Row
    {
        const char *lfuse;
        bool ckdiv8Programmed;
        bool ckoutProgrammed;
        int sut;
        int cksel;
    };
    // The rows agree on one layout: CKSEL is the low four bits, SUT bits 5–4, CKOUT bit 6 and
    // CKDIV8 bit 7, with a 0 bit meaning programmed; 0x62 is 0110 0010, so CKSEL 0010, SUT 10,
    // CKOUT 1, CKDIV8 0. The "0xFF" and " e2 " rows show that a prefix and surrounding spaces are
    // accepted.
    for (const Row row : {Row{"62", true, false, 0b10, 0b0010},
                          Row{"0xFF", false, false, 0b11, 0b1111},
                          Row{" e2 ", false, false, 0b10, 0b0010},
                          Row{"3f", true, true, 0b11, 0b1111}}) {
        SCOPED_TRACE(row.lfuse);
        lFuse.setText(QString::fromLatin1(row.lfuse));
        EXPECT_EQ(window->bitBox(FuseMemory::Lfuse, "CKDIV8")->isChecked(), row.ckdiv8Programmed);
        EXPECT_EQ(window->bitBox(FuseMemory::Lfuse, "CKOUT")->isChecked(), row.ckoutProgrammed);
        EXPECT_EQ(window->valueMenu(FuseMemory::Lfuse, "SUT")->currentIndex(), row.sut);
        EXPECT_EQ(window->valueMenu(FuseMemory::Lfuse, "CKSEL")->currentIndex(), row.cksel);
    }
    // Menu entries read as the bit pattern, so index 0b1111 from the last row shows "1111".
    EXPECT_EQ(window->valueMenu(FuseMemory::Lfuse, "CKSEL")->currentText(), QStringLiteral("1111"));
    EXPECT_TRUE(edits.isEmpty()) << "showing a value edits nothing";
}

TEST_F(FuseView, ChangedBitsRewriteTheFieldAsAnEdit)
{
    hFuse.setText(QStringLiteral("d9"));
    window->bitBox(FuseMemory::Hfuse, "BOOTRST")->click();
    // BOOTRST is bit 0: d9 already has it 1 (unprogrammed), so the click programmed it.
    EXPECT_EQ(hFuse.text(), QStringLiteral("D8"));
    ASSERT_EQ(edits.size(), 1);
    EXPECT_EQ(edits.last(), std::make_pair(&hFuse, QStringLiteral("D8")));

    // A field's value chosen from its pop-up.
    QComboBox *bootsz = window->valueMenu(FuseMemory::Hfuse, "BOOTSZ");
    // BOOTSZ sits in bits 2–1: D8 is 1101 1000, and index 0b11 sets both bits, giving 1101 1110,
    // which is DE.
    bootsz->setCurrentIndex(0b11);
    // setCurrentIndex alone does not emit activated, so the test emits it as a user's pick would;
    // the field is expected to change only through this signal.
    emit bootsz->activated(0b11);
    EXPECT_EQ(hFuse.text(), QStringLiteral("DE"));
    EXPECT_EQ(edits.last(), std::make_pair(&hFuse, QStringLiteral("DE")));
}

TEST_F(FuseView, EmptyOrBadFieldShowsTheFactoryValueAndAnEditStartsThere)
{
    // An unparsable byte is reported in its own row's state text, while lFuse, never set, reads as
    // not written.
    eFuse.setText(QStringLiteral("zz"));
    EXPECT_TRUE(window->byteState(FuseMemory::Efuse)
                        ->text()
                        .contains(QStringLiteral("not a hexadecimal byte")));
    EXPECT_TRUE(
            window->byteState(FuseMemory::Lfuse)->text().contains(QStringLiteral("not written")));
    // With lFuse empty the bits show the factory 0x62 (the value the defaults test fills in), so
    // CKSEL sits at 0010 and the click starts from 62, setting bit 7 to give E2.
    EXPECT_EQ(window->valueMenu(FuseMemory::Lfuse, "CKSEL")->currentIndex(), 0b0010);
    window->bitBox(FuseMemory::Lfuse, "CKDIV8")->click(); // unprogram it: 62 -> e2
    EXPECT_EQ(lFuse.text(), QStringLiteral("E2"));
}

TEST_F(FuseView, FactoryDefaultsFillEveryByteOfThePart)
{
    // Set before the click, to show that the defaults button leaves the lock as it was.
    lock.setText(QStringLiteral("3f"));
    window->findChild<QPushButton *>(QStringLiteral("defaultsButton"))->click();
    EXPECT_EQ(lFuse.text(), QStringLiteral("62"));
    EXPECT_EQ(hFuse.text(), QStringLiteral("D9"));
    EXPECT_EQ(eFuse.text(), QStringLiteral("FF"));
    EXPECT_EQ(fuse.text(), QString()) << "the ATmega328P has no single fuse byte";
    EXPECT_EQ(lock.text(), QStringLiteral("3f")) << "the lock is not a fuse";
    // Only the three fuse bytes the ATmega328P has are written, each as an edit; the lock's
    // setText above is not counted.
    EXPECT_EQ(edits.size(), 3);
}

TEST_F(FuseView, FollowsThePartAndSaysWhenItHasNoData)
{
    // The ATtiny85's names differ: BODLEVEL in the high byte and SELFPRGEN in the extended one,
    // while a name this part lacks, such as BOOTRST, gives nullptr rather than a box.
    choosePart("ATtiny85");
    ASSERT_NE(window->part(), nullptr);
    EXPECT_STREQ(window->part()->name, "ATtiny85");
    EXPECT_NE(window->valueMenu(FuseMemory::Hfuse, "BODLEVEL"), nullptr);
    EXPECT_NE(window->bitBox(FuseMemory::Efuse, "SELFPRGEN"), nullptr);
    EXPECT_EQ(window->bitBox(FuseMemory::Hfuse, "BOOTRST"), nullptr);

    // A part without named fuse data leaves part() null, drops the byte rows and disables the
    // defaults button, yet the hex fields stay editable as plain text.
    choosePart("ATxmega128A1");
    EXPECT_EQ(window->part(), nullptr);
    EXPECT_TRUE(window->partText().contains(QStringLiteral("no named fuse bits for the "
                                                           "ATxmega128A1")))
            << window->partText().toStdString();
    EXPECT_EQ(window->byteState(FuseMemory::Lfuse), nullptr);
    EXPECT_FALSE(window->findChild<QPushButton *>(QStringLiteral("defaultsButton"))->isEnabled());
    hFuse.setText(QStringLiteral("12"));
    EXPECT_EQ(hFuse.text(), QStringLiteral("12")) << "the hex field stays the user's";

    // Index -1 is no selection at all, which is reported apart from a part that has no data.
    partMenu.setCurrentIndex(-1);
    EXPECT_TRUE(window->partText().contains(QStringLiteral("No part chosen")));
}

// Through the session window, with the real avrdude and the emulated board.
class FuseSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipped, not failed, where avrdude is not installed at that path.
        if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable())
            GTEST_SKIP() << "needs /usr/bin/avrdude";
        // Fuses are written with an ISP programmer: Arduino as ISP, whose sketch talks at 19200.
        board = std::make_unique<BoardProcess>(
                QStringList{QStringLiteral("--fuses"),
                            QStringLiteral("lfuse=ff,hfuse=de,efuse=fd,lock=3f"),
                            QStringLiteral("--baud"),
                            QStringLiteral("19200")});
        // The emulated board starts with known fuses (lfuse ff, hfuse de, efuse fd, lock 3f),
        // which the read test expects back and the write test checks against.
        ASSERT_TRUE(board->isReady());
        // The registry must list the board's link so that the session's serial port names a port
        // that exists.
        fixture.registry.setPorts({{board->linkName(), board->linkPath()}});
        controller = fixture.named(dir.filePath(QStringLiteral("board.flashkit")),
                                   {{SessionKeys::avrSerialPort, board->linkName()},
                                    {SessionKeys::programmer, QStringLiteral("Arduino as ISP")}});
    }

    FuseWindow *openView()
    {
        // The first click builds the fuse view; later clicks give the same one, found as a child
        // of the session window.
        controller->ui()->fuseBitsButton->click();
        return controller->window()->findChild<FuseWindow *>();
    }

    void waitForRun()
    {
        // A run counts as over once the feedback view holds a verdict; avrdude against the
        // emulated board can be slow, hence the 60 s ceiling.
        ASSERT_TRUE(
                QTest::qWaitFor([this] { return controller->feedback().lastVerdict().has_value(); },
                                60000));
    }

    QTemporaryDir dir;
    SessionFixture fixture;
    std::unique_ptr<BoardProcess> board;
    std::unique_ptr<SessionController> controller;
};

TEST_F(FuseSession, ViewIsBuiltOnFirstUseAndReadsEveryFuseFromTheChip)
{
    // Nothing is built before the button is used.
    EXPECT_EQ(controller->window()->findChild<FuseWindow *>(), nullptr);
    FuseWindow *view = openView();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(openView(), view) << "one view per session";

    view->findChild<QPushButton *>(QStringLiteral("readButton"))->click();
    Ui::SessionWindow *ui = controller->ui();
    // The wait ends when the lock field is filled; on timeout the console text is printed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->lockField->text().isEmpty(); }, 60000))
            << ui->textView->toPlainText().toStdString();
    // The board's starting fuses come back as upper-case hex, and lfuse FF puts CKSEL at 1111.
    EXPECT_EQ(ui->lFuseField->text(), QStringLiteral("FF"));
    EXPECT_EQ(ui->hFuseField->text(), QStringLiteral("DE"));
    EXPECT_EQ(ui->eFuseField->text(), QStringLiteral("FD"));
    EXPECT_EQ(ui->lockField->text(), QStringLiteral("3F"));
    EXPECT_EQ(view->valueMenu(FuseMemory::Lfuse, "CKSEL")->currentText(), QStringLiteral("1111"));
    EXPECT_TRUE(view->statusText().contains(QStringLiteral("lfuse 0xFF")))
            << view->statusText().toStdString();
    // Read values are edits of the session.
    EXPECT_EQ(controller->document().runDictionary().value(SessionKeys::hFuse),
              QStringLiteral("DE"));
}

TEST_F(FuseSession, DangerousValuesAreWrittenOnlyOnceConfirmed)
{
    Ui::SessionWindow *ui = controller->ui();
    // Replaces the whole field, as typing over it would.
    ui->hFuseField->selectAll();
    ui->hFuseField->insert(QStringLiteral("5E")); // RSTDISBL programmed

    // Scripts the answer to the next confirmation; this one is declined.
    fixture.dialogs.answerConfirm(false);
    ui->uploadButton->click();
    // The question comes once avrdude has described the ISP programmer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.dialogs.confirmations().isEmpty(); }, 60000));
    ASSERT_EQ(fixture.dialogs.confirmations().size(), 1);
    const auto question = fixture.dialogs.confirmations().first();
    EXPECT_TRUE(question.informative.contains(QStringLiteral("only high-voltage programming "
                                                             "recovers it")))
            << question.informative.toStdString();
    // Declining leaves no verdict, so no run ended, and the board still holds hfuse 0xde.
    EXPECT_EQ(controller->feedback().lastVerdict().has_value(), false);
    EXPECT_EQ(board->fuses().value(QStringLiteral("hfuse")), 0xde) << "declined: nothing written";

    // The same value, now confirmed, reaches the chip as 0x5e.
    fixture.dialogs.answerConfirm(true);
    ui->uploadButton->click();
    waitForRun();
    EXPECT_EQ(board->fuses().value(QStringLiteral("hfuse")), 0x5e);

    // Bits the part does not have: refused without a question.
    ui->eFuseField->selectAll();
    ui->eFuseField->insert(QStringLiteral("05"));
    // Checked straight after the click: the refusal arrives as an alert, and no third confirmation
    // is asked, so the count stays at the two above.
    ui->uploadButton->click();
    EXPECT_EQ(fixture.dialogs.confirmations().size(), 2);
    ASSERT_FALSE(fixture.dialogs.alerts().isEmpty());
    EXPECT_TRUE(fixture.dialogs.alerts().last().informative.contains(
            QStringLiteral("0xfd instead of 0x05")));
}

// The clock source is compared with the chip's own once the fuses have been read: writing back what
// the chip holds asks nothing, while the same values before the read differ from the factory's.
TEST_F(FuseSession, ClockComparedWithTheChipOnceRead)
{
    // Before any read, lfuse FF is compared with the factory clock, which asks once.
    Ui::SessionWindow *ui = controller->ui();
    ui->lFuseField->selectAll();
    ui->lFuseField->insert(QStringLiteral("FF"));
    ui->uploadButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.dialogs.confirmations().isEmpty(); }, 60000));
    ASSERT_EQ(fixture.dialogs.confirmations().size(), 1)
            << "the crystal differs from the factory's";

    FuseWindow *view = openView();
    view->findChild<QPushButton *>(QStringLiteral("readButton"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->lockField->text().isEmpty(); }, 60000));
    // Waits for the read's run to end as well as for the field, so that isRunning below can only
    // report the upload's run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->runs().isRunning(); }, 60000));
    // Made before the click, so it counts the upload's verdict and not the read's.
    QSignalSpy verdicts(&controller->feedback(), &RunFeedbackView::verdictReady);
    ui->uploadButton->click();
    EXPECT_EQ(fixture.dialogs.confirmations().size(), 1) << "no second question";
    // The upload starts within the click, with no question asked this time.
    EXPECT_TRUE(controller->runs().isRunning());
    // The verdict follows the run's end through the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return verdicts.count() == 1; }, 60000));
    // Also waits for the second runtime line, so the console holds the upload's full output before
    // the verdict is checked.
    ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return ui->textView->toPlainText().count(QStringLiteral("[ Task runtime:")) == 2;
            },
            60000))
            << ui->textView->toPlainText().toStdString();
    EXPECT_TRUE(controller->feedback().lastVerdict()->succeeded())
            << ui->textView->toPlainText().toStdString();
}

} // namespace
