// The production bench's window, opened from a session's Run menu (offscreen): Start, a board
// that passes and one that fails on emulated boards plugged into a watched folder, the counts, the
// state's colour, the session document kept in step with the serial numbers, Stop.
#include "boardprocess.h"
#include "sessionfixture.h"

#include "app/productionplan.h"
#include "app/productionwindow.h"
#include "model/plistfile.h"
#include "serial/extraports.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

const bool haveAvrdude = QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable();

QAction *benchAction(QMainWindow *window)
{
    for (QAction *menu : window->menuBar()->actions())
        if (menu->menu())
            for (QAction *action : menu->menu()->actions())
                if (action->text() == QStringLiteral("Production Bench…"))
                    return action;
    return nullptr;
}

ProductionWindow *openedWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<ProductionWindow *>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

class ProductionWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("ports")));
        qputenv(ExtraPorts::environmentVariable,
                QFile::encodeName(m_dir.filePath(QStringLiteral("ports/ttyV*"))));
        QByteArray image(300, Qt::Uninitialized);
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(i * 7);
        ASSERT_TRUE(IntelHex::write(m_dir.filePath(QStringLiteral("sketch.hex")), image));
    }
    void TearDown() override { qunsetenv(ExtraPorts::environmentVariable); }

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
        ProductionWindow::install(controller.get(), &m_fixture.dialogs);
        return controller;
    }
    QString port(const QString &name) const
    {
        return m_dir.filePath(QStringLiteral("ports/") + name);
    }

    QTemporaryDir m_dir;
    SessionFixture m_fixture;
};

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
    EXPECT_FALSE(window->bench());
    EXPECT_TRUE(window->startButton()->isEnabled());
    EXPECT_FALSE(window->stopButton()->isEnabled());

    window->startButton()->click();
    ASSERT_TRUE(window->bench()) << window->findChildren<QLabel *>().last()->text().toStdString();
    EXPECT_TRUE(window->stopButton()->isEnabled());
    EXPECT_FALSE(window->startButton()->isEnabled());

    BoardProcess good;
    ASSERT_TRUE(good.isReady());
    ASSERT_TRUE(
            QFile::link(QFileInfo(good.linkPath()).symLinkTarget(), port(QStringLiteral("ttyV1"))));
    WAIT_FOR_MS(window->bench()->passed() == 1, 60000);
    EXPECT_TRUE(window->stateLabel()->text().startsWith(QStringLiteral("PASS")));
    EXPECT_EQ(window->stateLabel()->palette().color(QPalette::Window), QColor(0x2e, 0xa0, 0x43));
    EXPECT_EQ(good.flash().mid(0x1000, 4).toHex(), QByteArray("29000000"));
    // The document holds the stored next number as saved: no question on closing.
    EXPECT_EQ(controller->document().dictionary().value(ProductionKeys::serialNext).toLongLong(),
              42);
    EXPECT_FALSE(controller->document().hasUnsavedChanges());

    BoardProcess small({QStringLiteral("--flash-size"), QStringLiteral("128")});
    ASSERT_TRUE(small.isReady());
    ASSERT_TRUE(QFile::link(QFileInfo(small.linkPath()).symLinkTarget(),
                            port(QStringLiteral("ttyV2"))));
    WAIT_FOR_MS(window->bench()->failed() == 1, 60000);
    EXPECT_TRUE(window->stateLabel()->text().startsWith(QStringLiteral("FAIL")));
    EXPECT_EQ(window->stateLabel()->palette().color(QPalette::Window), QColor(0xd0, 0x21, 0x21));
    EXPECT_TRUE(window->countsLabel()->text().contains(QStringLiteral("Passed: 1")));
    EXPECT_TRUE(window->countsLabel()->text().contains(QStringLiteral("Failed: 1")));
    ASSERT_EQ(window->boardList()->count(), 2);
    EXPECT_TRUE(window->boardList()->item(0)->text().contains(QStringLiteral("FAIL")));
    EXPECT_TRUE(window->boardList()->item(0)->text().contains(QStringLiteral("serial 42")));
    EXPECT_TRUE(window->boardList()->item(1)->text().contains(QStringLiteral("PASS")));

    window->stopButton()->click();
    WAIT_FOR(!window->bench());
    EXPECT_EQ(window->stateLabel()->text(), QStringLiteral("Stopped"));
    EXPECT_TRUE(window->startButton()->isEnabled());
    window->close();
}

TEST_F(ProductionWindowTest, AnUnsavedSessionIsNotStarted)
{
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))}});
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

TEST_F(ProductionWindowTest, AWarningIsAskedOnceAtStart)
{
    // An EEPROM serial number through the Uno's bootloader: the window asks, as an upload does.
    std::unique_ptr<SessionController> controller = session(
            {{QStringLiteral("hexPath"), m_dir.filePath(QStringLiteral("sketch.hex"))},
             {ProductionKeys::serialNumber, true}});
    benchAction(controller->window())->trigger();
    ProductionWindow *window = openedWindow();
    ASSERT_TRUE(window);
    m_fixture.dialogs.answerConfirm(false);
    window->startButton()->click();
    EXPECT_FALSE(window->bench());
    ASSERT_EQ(m_fixture.dialogs.confirmations().size(), 1)
            << window->findChildren<QLabel *>().at(3)->text().toStdString();
    EXPECT_TRUE(m_fixture.dialogs.confirmations().at(0).message.contains(QStringLiteral("EEPROM")));

    m_fixture.dialogs.answerConfirm(true);
    window->startButton()->click();
    ASSERT_TRUE(window->bench());
    EXPECT_TRUE(window->bench()->isArmed());
    EXPECT_EQ(m_fixture.dialogs.confirmations().size(), 2);
    window->stopButton()->click();
    WAIT_FOR(!window->bench());
    window->close();
}

} // namespace
