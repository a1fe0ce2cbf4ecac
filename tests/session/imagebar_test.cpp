// The bars under the image fields (offscreen, Debian's avrdude for the part's sizes): an image
// chosen through the window, the part and programmer changed, nothing measured while the fields
// are hidden, and a run with the emulated board that prints how the image fits.
#include "boardprocess.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "platform/popup.h"
#include "session/imagebar.h"
#include "session/runfeedbackview.h"
#include "session/sessionimagebars.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();
constexpr int runTimeoutMs = 60000;
// The first measure waits for avrdude's list of parts.
constexpr int measureTimeoutMs = 20000;

QByteArray image(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + 7) ^ (i >> 5));
    return bytes;
}

class ImageBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!haveAvrdude)
            GTEST_SKIP() << "needs /usr/bin/avrdude";
    }
    QString hexFile(const QString &name, int size, int offset = 0)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(IntelHex::write(path, image(size), offset));
        return path;
    }
    std::unique_ptr<SessionController> session(const QVariantMap &values)
    {
        QVariantMap dictionary{{"AVR Part", "ATmega328P"}, {"programmer", "Arduino UNO"}};
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            dictionary.insert(it.key(), it.value());
        return fixture.named(m_dir.filePath(QStringLiteral("bars.flashkit")), dictionary);
    }
    // Waits until the bars show a measure made after now.
    static void waitForMeasure(SessionController &controller, const std::function<void()> &change)
    {
        QSignalSpy measured(&controller.imageBars(), &SessionImageBars::measured);
        change();
        WAIT_FOR_MS(measured.count() >= 1, measureTimeoutMs);
    }
    static ImageFit::State stateOf(const ImageBar *bar)
    {
        return bar->fit() ? bar->fit()->state : ImageFit::State::Unknown;
    }

    SessionFixture fixture;
    QTemporaryDir m_dir;
};

} // namespace

// Choosing images through Browse, then another programmer and another part: the bar's state, its
// colour and the numbers in its tooltip follow each choice.
TEST_F(ImageBarTest, TheBarFollowsTheImagePartAndProgrammer)
{
    auto controller = session({});
    Ui::SessionWindow *ui = controller->ui();
    ImageBar *flash = controller->imageBars().flashBar();
    ImageBar *eeprom = controller->imageBars().eepromBar();
    WAIT_FOR(ui->hexFileField->isVisible());
    // No image: no bar.
    EXPECT_FALSE(flash->isVisible());
    EXPECT_FALSE(eeprom->isVisible());

    struct Step
    {
        const char *name;
        std::function<void()> change;
        ImageFit::State state;
        const char *tooltip; // a line of the flash bar's tooltip
        bool red;
    };
    const QString sketch = hexFile(QStringLiteral("sketch.hex"), 12346);
    const QString full = hexFile(QStringLiteral("full.hex"), 32257);
    const Step steps[] = {
            {"a sketch chosen through Browse",
             [&] {
                 fixture.dialogs.answerOpen(sketch);
                 ui->browseHexButton->click();
             },
             ImageFit::State::Fits,
             "Image uses 12,346 bytes (38 %) of 32,256 bytes of program space.",
             false},
            {"an image into the Uno's bootloader",
             [&] {
                 fixture.dialogs.answerOpen(full);
                 ui->browseHexButton->click();
             },
             ImageFit::State::IntoBootloader,
             "It reaches into the bootloader's area",
             false},
            {"an ISP programmer leaves the whole flash",
             [&] { PopUp::selectByTitle(ui->programmerMenu, QStringLiteral("Atmel AVR ISP")); },
             ImageFit::State::Fits,
             "Image uses 32,257 bytes (98 %) of 32,768 bytes of program space.",
             false},
            {"a part with less flash",
             [&] { PopUp::selectByTitle(ui->partNumberMenu, QStringLiteral("ATmega168")); },
             ImageFit::State::TooLarge,
             "It does not fit: it reaches past the end of the ATmega168's flash",
             true},
            {"a path typed that does not exist",
             [&] { ui->hexFileField->setText(m_dir.filePath(QStringLiteral("gone.hex"))); },
             ImageFit::State::Unknown,
             "The image cannot be used: the file does not exist.",
             false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        waitForMeasure(*controller, step.change);
        ASSERT_TRUE(flash->isVisible());
        EXPECT_EQ(int(stateOf(flash)), int(step.state)) << flash->toolTip().toStdString();
        EXPECT_TRUE(
                flash->toolTip().split(u'\n').join(u' ').contains(QString::fromUtf8(step.tooltip)))
                << flash->toolTip().toStdString();
        EXPECT_EQ(flash->fillColor() == ImageBar::tooLargeColor(), step.red);
        EXPECT_FALSE(eeprom->isVisible());
    }

    // The EEPROM's bar, typed into its field; the flash field emptied hides its bar.
    const QString data = hexFile(QStringLiteral("data.hex"), 100);
    waitForMeasure(*controller, [&] {
        ui->hexFileField->clear();
        QTest::keyClicks(ui->eepromFileField, data);
    });
    EXPECT_FALSE(flash->isVisible());
    ASSERT_TRUE(eeprom->isVisible());
    EXPECT_EQ(int(stateOf(eeprom)), int(ImageFit::State::Fits));
    EXPECT_TRUE(eeprom->toolTip().startsWith(
            "EEPROM image uses 100 bytes (19 %) of 512 bytes of EEPROM."))
            << eeprom->toolTip().toStdString();
}

// Opening a session reads nothing for the bars before its window is shown, and nothing while
// the fields are on a tab that is not shown; the tab's first showing measures.
TEST_F(ImageBarTest, NothingIsMeasuredWhileTheFieldsAreHidden)
{
    const QString sketch = hexFile(QStringLiteral("sketch.hex"), 600);
    auto controller = session({{"hexPath", sketch}});
    Ui::SessionWindow *ui = controller->ui();
    ImageBar *flash = controller->imageBars().flashBar();
    EXPECT_FALSE(flash->fit().has_value());

    ui->tabMenu->setCurrentWidget(ui->deviceTab);
    QSignalSpy measured(&controller->imageBars(), &SessionImageBars::measured);
    QTest::qWait(600);
    EXPECT_EQ(measured.count(), 0);
    EXPECT_FALSE(flash->fit().has_value());
    // A change while hidden waits too.
    PopUp::selectByTitle(ui->programmerMenu, QStringLiteral("Atmel AVR ISP"));
    QTest::qWait(600);
    EXPECT_EQ(measured.count(), 0);

    ui->tabMenu->setCurrentWidget(ui->programTab);
    WAIT_FOR_MS(measured.count() == 1, measureTimeoutMs);
    ASSERT_TRUE(flash->fit().has_value());
    EXPECT_EQ(flash->fit()->bytes, 600);
    EXPECT_EQ(flash->fit()->reserved, 0); // the ISP programmer chosen while hidden
}

// A program run with the emulated board: the console says how the image fits under the command
// line, and the bar is measured again after the run (here the file grew before it).
TEST_F(ImageBarTest, TheRunPrintsHowTheImageFitsAndTheBarFollows)
{
    BoardProcess board;
    ASSERT_TRUE(board.isReady());
    fixture.registry.setPorts({{board.linkName(), board.linkPath()}});
    const QString sketch = hexFile(QStringLiteral("sketch.hex"), 600);
    auto controller = session({{"AVR Serial Port", board.linkName()},
                               {"programmer", "Atmel STK500 Version 1"},
                               {"hexPath", sketch}});
    ImageBar *flash = controller->imageBars().flashBar();
    WAIT_FOR_MS(flash->fit().has_value(), measureTimeoutMs);
    EXPECT_EQ(flash->fit()->bytes, 600);

    // The image is built again, larger, under the same name.
    ASSERT_TRUE(IntelHex::write(sketch, image(1500)));
    QSignalSpy verdicts(&controller->feedback(), &RunFeedbackView::verdictReady);
    QSignalSpy measured(&controller->imageBars(), &SessionImageBars::measured);
    controller->ui()->uploadButton->click();
    WAIT_FOR_MS(verdicts.count() == 1, runTimeoutMs);
    ASSERT_TRUE(controller->feedback().lastVerdict()->succeeded())
            << controller->feedback().lastVerdict()->text.toStdString();
    EXPECT_EQ(board.flash().left(1500), image(1500));

    const QString console = controller->ui()->textView->toPlainText();
    const qsizetype commandLine = console.indexOf(QStringLiteral("-c stk500v1 -p m328p"));
    const qsizetype usage = console.indexOf(
            QStringLiteral("\nImage uses 1,500 bytes (4 %) of 32,768 bytes of program space\n"));
    const qsizetype toolText = console.indexOf(QStringLiteral("avrdude"), commandLine + 1);
    EXPECT_EQ(commandLine, 0) << console.toStdString();
    EXPECT_GT(usage, commandLine) << console.toStdString();
    EXPECT_LT(usage, toolText) << console.toStdString();

    WAIT_FOR_MS(measured.count() >= 1, measureTimeoutMs);
    EXPECT_EQ(flash->fit()->bytes, 1500);
}
