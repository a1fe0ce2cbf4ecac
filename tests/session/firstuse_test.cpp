// What a session makes on first use (offscreen). The terminal window: a session opens without it,
// keeps every terminal setting and its frame exactly as the file had them through saves and closes
// while it was never made, follows port events without it, and makes it, with the stored settings
// and frame, when the terminal is first used. The tabs not shown at open: their fields get their
// clear buttons when the tab is first shown.
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "model/plistfile.h"
#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "session/sessionsaver.h"
#include "session/sessionterminalactions.h"
#include "terminal/sendbar.h"
#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QTemporaryDir>

namespace {

// Every key the terminal keeps in a session file.
const QStringList terminalKeys{SessionKeys::terminalSerialPort,
                               SessionKeys::terminalSerialPortIdentity,
                               SessionKeys::terminalBaudRate,
                               SessionKeys::terminalBits,
                               SessionKeys::terminalStopBits,
                               SessionKeys::terminalParity,
                               SessionKeys::terminalSendCrlf,
                               SessionKeys::terminalWindowFrame,
                               SessionKeys::terminalReconnect,
                               SessionKeys::terminalLocalEcho,
                               SessionKeys::terminalLineEnding,
                               SessionKeys::terminalSendHex,
                               SessionKeys::terminalHexView,
                               SessionKeys::terminalTimestamps,
                               SessionKeys::terminalDtr,
                               SessionKeys::terminalRts,
                               SessionKeys::terminalPlotShown,
                               SessionKeys::terminalPlotWindow};

// Every terminal key away from its default; one flag as text, as an older writer might keep it.
// The frame lies inside the offscreen screen (800×600), so that fitting leaves it alone.
QVariantMap everyTerminalKey()
{
    return {{SessionKeys::terminalSerialPort, QStringLiteral("ttyV1")},
            {SessionKeys::terminalSerialPortIdentity, QStringLiteral("usb-serial:8573")},
            {SessionKeys::terminalBaudRate, 115200},
            {SessionKeys::terminalBits, 7},
            {SessionKeys::terminalStopBits, 2},
            {SessionKeys::terminalParity, 2},
            {SessionKeys::terminalSendCrlf, false},
            {SessionKeys::terminalWindowFrame, QStringLiteral("60 70 520 310")},
            {SessionKeys::terminalReconnect, false},
            {SessionKeys::terminalLocalEcho, false},
            {SessionKeys::terminalLineEnding, QStringLiteral("LF")},
            {SessionKeys::terminalSendHex, true},
            {SessionKeys::terminalHexView, true},
            {SessionKeys::terminalTimestamps, QStringLiteral("YES")},
            {SessionKeys::terminalDtr, false},
            {SessionKeys::terminalRts, false},
            {SessionKeys::terminalPlotShown, true},
            {SessionKeys::terminalPlotWindow, QStringLiteral("500 points")}};
}

class TerminalFirstUseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        fixture.registry.setPorts({{QStringLiteral("ttyV0"), QStringLiteral("/dev/null")},
                                   {QStringLiteral("ttyV1"), QStringLiteral("/dev/zero")}});
    }

    QString path() const { return m_dir.filePath(QStringLiteral("board.flashkit")); }
    QVariantMap onDisk() const { return PlistFile::read(path()).value_or(QVariantMap()); }
    // The file written and opened as the application opens one.
    std::unique_ptr<SessionController> opened(const QVariantMap &file)
    {
        EXPECT_TRUE(PlistFile::write(path(), file));
        std::optional<SessionDocument> document = SessionDocument::open(path());
        EXPECT_TRUE(document);
        if (!document)
            return nullptr;
        return std::unique_ptr<SessionController>(
                SessionController::createFromDocument(std::move(*document),
                                                      QStringLiteral("/usr"),
                                                      fixture.services()));
    }
    // The terminal keys of the file on disk now against those of the file as written first, over
    // the defaults a session writes for every original key.
    void expectTerminalKeysAsIn(const QVariantMap &file)
    {
        const QVariantMap written = SessionSettings::overlay(&file);
        const QVariantMap saved = onDisk();
        for (const QString &key : terminalKeys) {
            SCOPED_TRACE(key.toStdString());
            EXPECT_EQ(saved.contains(key), written.contains(key));
            EXPECT_EQ(saved.value(key), written.value(key));
        }
    }

    SessionFixture fixture;
    QTemporaryDir m_dir;
};

TEST_F(TerminalFirstUseTest, NotMadeWhileTheSessionOpensShowsItsTabsAndClosesWithoutIt)
{
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "from a file" : "untitled");
        fixture.host.closings.clear();
        auto controller = fromFile ? opened(everyTerminalKey()) : fixture.untitled();
        ASSERT_TRUE(controller);
        SessionTerminal &terminal = controller->sessionTerminal();
        QTest::qWait(20); // shown and painted
        QTabWidget *tabs = controller->ui()->tabMenu;
        for (int i = 0; i < tabs->count(); ++i)
            tabs->setCurrentIndex(i);
        tabs->setCurrentWidget(controller->ui()->terminalTab);
        EXPECT_FALSE(controller->ui()->openTerminalButton->isHidden());
        EXPECT_TRUE(controller->ui()->closeMessage->isHidden());
        EXPECT_FALSE(terminal.lineConnected());
        EXPECT_EQ(terminal.builtWindow(), nullptr);

        // Closing the terminal (as closing the session does first) needs no window either.
        terminal.close();
        EXPECT_FALSE(terminal.opened());
        fixture.dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
        ASSERT_TRUE(controller->window()->close());
        EXPECT_EQ(fixture.host.closings, QList<SessionController *>{controller.get()});
        EXPECT_FALSE(terminal.windowBuilt());
    }
}

// Saved, and closed unchanged (the file then takes the window frames), while the terminal window
// was never made: each terminal key stays as the file had it; an absent one stays absent, or
// takes its default when it is one of the keys every session file has.
TEST_F(TerminalFirstUseTest, EveryTerminalKeyRoundTripsWhileTheWindowWasNeverMade)
{
    struct Case
    {
        const char *name;
        QVariantMap file;
    };
    const Case cases[] = {
            {"every key set", everyTerminalKey()},
            {"no terminal key", {{SessionKeys::programmer, QStringLiteral("Arduino UNO")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = opened(c.file);
        ASSERT_TRUE(controller);
        ASSERT_TRUE(PlistFile::write(path(), {})); // so that the file shows what was written
        ASSERT_TRUE(controller->saver().save());
        expectTerminalKeysAsIn(c.file);
        EXPECT_FALSE(controller->document().hasUnsavedChanges());

        ASSERT_TRUE(PlistFile::write(path(), {}));
        ASSERT_TRUE(controller->window()->close());
        EXPECT_EQ(fixture.dialogs.questions(), QStringList()) << "nothing changed";
        expectTerminalKeysAsIn(c.file);
        EXPECT_FALSE(controller->sessionTerminal().windowBuilt());
    }
}

// Made when first asked for, the window shows what the file says, and a save then keeps it.
TEST_F(TerminalFirstUseTest, MadeOnFirstUseWithTheStoredSettingsAndFrame)
{
    const QVariantMap file = everyTerminalKey();
    auto controller = opened(file);
    ASSERT_TRUE(controller);
    SessionTerminal &terminal = controller->sessionTerminal();
    ASSERT_FALSE(terminal.windowBuilt());

    SessionTerminalActions &actions = terminal.actions();
    ASSERT_TRUE(terminal.windowBuilt());
    EXPECT_FALSE(actions.localEcho()->isChecked());
    EXPECT_FALSE(actions.reconnect()->isChecked());
    EXPECT_TRUE(actions.hexView()->isChecked());
    EXPECT_TRUE(actions.timestamps()->isChecked());
    EXPECT_FALSE(actions.dtr()->isChecked());
    EXPECT_FALSE(actions.rts()->isChecked());
    ASSERT_NE(actions.sendBar(), nullptr);
    EXPECT_TRUE(actions.sendBar()->hexMode());
    EXPECT_EQ(actions.sendBar()->ending(), SendBar::Ending::Lf);
    EXPECT_EQ(terminal.window()->geometry(), QRect(60, 70, 520, 310));
    EXPECT_EQ(terminal.window()->windowTitle(), QStringLiteral("board.flashkit — Terminal"));
    EXPECT_FALSE(terminal.window()->isVisible());

    // What the window shows is what a save writes.
    ASSERT_TRUE(PlistFile::write(path(), {}));
    ASSERT_TRUE(controller->saver().save());
    expectTerminalKeysAsIn(file);

    // And the window is the session's: closing it closes the terminal, not the session.
    terminal.window()->show();
    ASSERT_TRUE(terminal.window()->close());
    EXPECT_TRUE(fixture.host.closings.isEmpty());
    EXPECT_TRUE(controller->window()->isVisible());
}

// With no line ending of its own, a Return sends what the crlf box says when the window is made,
// and no line ending is stored for it.
TEST_F(TerminalFirstUseTest, TheLineEndingFollowsTheCrlfBoxAsItIsWhenTheWindowIsMade)
{
    struct Case
    {
        const char *name;
        bool boxInFile;
        bool boxWhenMade;
        SendBar::Ending ending;
    };
    const Case cases[] = {
            {"on, then off", true, false, SendBar::Ending::Cr},
            {"off, then on", false, true, SendBar::Ending::CrLf},
            {"on", true, true, SendBar::Ending::CrLf},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = opened({{SessionKeys::terminalSendCrlf, c.boxInFile}});
        ASSERT_TRUE(controller);
        controller->ui()->crlf->setChecked(c.boxWhenMade);
        EXPECT_EQ(controller->sessionTerminal().actions().sendBar()->ending(), c.ending);
        controller->settingsForm().collectSettings();
        EXPECT_FALSE(controller->document().dictionary().contains(SessionKeys::terminalLineEnding));
    }
}

// Port events reach a session whose terminal window was never made: the menus follow, a
// selected terminal port that vanished is told, and no window is made for it.
TEST_F(TerminalFirstUseTest, PortEventsNeedNoTerminalWindow)
{
    auto controller = opened({{SessionKeys::terminalSerialPort, QStringLiteral("ttyV1")},
                              {SessionKeys::avrSerialPort, QStringLiteral("ttyV0")}});
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ui()->terminalPortMenu->currentText(), QStringLiteral("ttyV1"));
    const QList<SerialPort> after{{QStringLiteral("ttyV0"), QStringLiteral("/dev/null")},
                                  {QStringLiteral("ttyV2"), QStringLiteral("/dev/full")}};
    fixture.registry.setPorts(after);
    controller->serialPortsChanged(false, after);
    EXPECT_EQ(controller->ui()->terminalPortMenu->findText(QStringLiteral("ttyV2")), 1);
    EXPECT_EQ(controller->ui()->terminalPortMenu->currentIndex(), -1);
    EXPECT_EQ(controller->ui()->serialPortMenu->currentText(), QStringLiteral("ttyV0"));
    ASSERT_EQ(fixture.dialogs.alerts().size(), 1);
    EXPECT_EQ(fixture.dialogs.alerts().first().message,
              QStringLiteral("Selected terminal Port disappeared."));
    EXPECT_FALSE(controller->sessionTerminal().windowBuilt());
}

TEST(TabsFirstShown, FieldsOnHiddenTabsGetTheirClearButtonsWhenTheirTabIsFirstShown)
{
    SessionFixture fixture;
    auto controller = fixture.untitled();
    Ui::SessionWindow *ui = controller->ui();
    ASSERT_EQ(ui->tabMenu->currentWidget(), ui->programTab);
    QLineEdit *const fields[] = {ui->partSearch, ui->programmerSearch, ui->speedField};
    for (QLineEdit *field : fields)
        EXPECT_FALSE(field->isClearButtonEnabled()) << field->objectName().toStdString();

    struct Step
    {
        QWidget *tab;
        bool part, programmer, speed;
    };
    const Step steps[] = {
            {ui->dumpTab, false, false, false},
            {ui->deviceTab, true, false, false},
            {ui->programTab, true, false, false},
            {ui->programmerTab, true, true, true},
            {ui->deviceTab, true, true, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.tab->objectName().toStdString());
        ui->tabMenu->setCurrentWidget(step.tab);
        EXPECT_EQ(ui->partSearch->isClearButtonEnabled(), step.part);
        EXPECT_EQ(ui->programmerSearch->isClearButtonEnabled(), step.programmer);
        EXPECT_EQ(ui->speedField->isClearButtonEnabled(), step.speed);
    }
}

} // namespace
