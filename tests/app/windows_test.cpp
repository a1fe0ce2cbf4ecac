// What the windows give a user beyond the session itself: one port enumeration shared by the
// windows that open together, an untouched "Untitled 1" replaced by the file opened next, the Run
// and Help menus.
#include "fakeportregistry.h"
#include "scripteddialogs.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "app/applicationcontroller.h"
#include "app/helpmenu.h"
#include "model/plistfile.h"
#include "serial/portwatch.h"
#include "session/sessioncontroller.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// A watch that never hints: ports do not change while the test runs.
class QuietWatch : public PortWatch
{
public:
    // Neither method does anything, so the controller gets no change hints and keeps its baseline
    // enumeration.
    void start() override {}
    void stop() override {}
};

class WindowsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stored settings are cleared before and after each test, so no test sees what another
        // wrote.
        QSettings().clear();
        ASSERT_TRUE(m_dir.isValid());
        // Two ports are offered, and each session file written below chooses ttyUSB0.
        registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}, {"ttyUSB0", "/dev/ttyUSB0"}});
    }
    void TearDown() override { QSettings().clear(); }
    // EXPECT is used rather than ASSERT because gtest's fatal asserts can only be used in
    // functions returning void.
    QString writeSession(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(PlistFile::write(path, {{"AVR Serial Port", "ttyUSB0"}}));
        return path;
    }
    // Titles are matched with their ampersands, e.g. "&Run"; the result is nullptr when no menu
    // has that title.
    static QMenu *menuOf(QMainWindow *window, const QString &title)
    {
        for (QAction *action : window->menuBar()->actions()) {
            if (action->menu() && action->text() == title)
                return action->menu();
        }
        return nullptr;
    }

    ScriptedDialogs dialogs;
    FakePortRegistry registry;
    QTemporaryDir m_dir;
};

TEST_F(WindowsTest, windowsOpenedTogetherShareOneEnumeration)
{
    ApplicationController app(&dialogs, &registry, std::make_unique<QuietWatch>());
    // Building the controller with a watch enumerates once, and that list serves as the baseline.
    EXPECT_EQ(registry.calls(), 1) << "the monitor's baseline";
    QStringList files;
    for (int i = 0; i < 8; ++i)
        files << writeSession(QStringLiteral("board%1.flashkit").arg(i));
    app.openFiles(files);
    ASSERT_EQ(app.sessions().size(), 8);
    // The count is still 1 after eight windows open together, because they reuse the baseline
    // list.
    EXPECT_EQ(registry.calls(), 1) << "each window enumerated again";
    for (SessionController *session : app.sessions()) {
        EXPECT_EQ(session->ui()->serialPortMenu->currentText(), "ttyUSB0");
        // Each window picks ttyUSB0 from its file, and its terminal menu lists both registry
        // ports.
        EXPECT_EQ(session->ui()->terminalPortMenu->count(), 2);
    }

    // Without a watch nothing says when the ports change: every window enumerates.
    FakePortRegistry unwatched;
    // With no watch given, each window enumerates again, so the count grows.
    ApplicationController blind(&dialogs, &unwatched);
    const int before = unwatched.calls();
    blind.openFiles(files.mid(0, 2));
    EXPECT_GT(unwatched.calls(), before);
}

TEST_F(WindowsTest, anUntouchedUntitledSessionGivesWayToTheFileOpened)
{
    // touch changes the fresh untitled window or leaves it alone; expected holds the file names of
    // the windows left after the file is opened.
    struct Row
    {
        const char *name;
        std::function<void(SessionController *)> touch;
        QStringList expected;
    };
    const Row rows[] = {
            {"untouched", [](SessionController *) {}, {"a.flashkit"}},
            {"a fuse typed",
             [](SessionController *s) { s->ui()->fuseField->setText("ff"); },
             {"Untitled 1", "a.flashkit"}},
            {"another programmer chosen",
             [](SessionController *s) {
                 // Moving the programmer three entries on is a change, so the window counts as
                 // touched and stays.
                 s->ui()->programmerMenu->setCurrentIndex(s->ui()->programmerMenu->currentIndex()
                                                          + 3);
             },
             {"Untitled 1", "a.flashkit"}},
    };
    const QString file = writeSession(QStringLiteral("a.flashkit"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ApplicationController app(&dialogs, &registry);
        SessionController *untitled = app.newSession();
        row.touch(untitled);
        ASSERT_NE(app.openPath(file), nullptr);
        // Events are processed and deferred deletions flushed, so a replaced window is actually
        // deleted before the names are read.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList names;
        for (const SessionController *s : app.sessions())
            names << QFileInfo(s->document().filename()).fileName();
        EXPECT_EQ(names, row.expected);
        // Replacing the untouched window must not ask whether to save it.
        EXPECT_TRUE(dialogs.questions().isEmpty()) << "no save question for the replaced window";
    }

    // Only the sole window is replaced: with two open, both stay.
    ApplicationController app(&dialogs, &registry);
    app.newSession();
    app.newSession();
    app.openPath(file);
    // With two untitled windows open, neither is replaced, so opening the file makes three.
    EXPECT_EQ(app.sessions().size(), 3);
}

TEST_F(WindowsTest, runAndHelpMenusHoldTheKeys)
{
    ApplicationController app(&dialogs, &registry);
    SessionController *session = app.newSession();
    QMainWindow *window = session->window();
    QStringList titles;
    for (QAction *action : window->menuBar()->actions())
        titles << action->text();
    // The menu bar holds exactly these four menus, in this order.
    EXPECT_EQ(titles, QStringList({"&File", "&Run", "&Window", "&Help"}));

    QMenu *run = menuOf(window, "&Run");
    ASSERT_NE(run, nullptr);
    QMap<QString, QString> keys;
    for (QAction *action : run->actions())
        if (!action->isSeparator())
            keys.insert(action->text(), action->shortcut().toString());
    // Shortcuts are compared as QKeySequence's portable text.
    EXPECT_EQ(keys.value("&Upload"), "Ctrl+U");
    EXPECT_EQ(keys.value("&Abort"), "Esc");
    EXPECT_TRUE(keys.contains("&Dump Flash and EEPROM"));
    EXPECT_TRUE(keys.contains("Read &High Fuse"));

    // The Run menu's Upload is the Upload button: with no port chosen, the same refusal.
    session->ui()->serialPortMenu->setCurrentIndex(-1);
    for (QAction *action : run->actions())
        if (action->text() == "&Upload")
            action->trigger();
    WAIT_FOR(!dialogs.alerts().isEmpty());

    EXPECT_TRUE(HelpMenu::shortcutsText().contains("Ctrl+U"));
    // A path with no tool must be described as "No avrdude…".
    EXPECT_TRUE(
            HelpMenu::describeTool(m_dir.filePath("none/bin/avrdude")).startsWith("No avrdude"));
    // The version check runs only where avrdude is installed, and it expects a 7.x version string.
    if (QFileInfo("/usr/bin/avrdude").isExecutable()) {
        EXPECT_TRUE(HelpMenu::describeTool("/usr/bin/avrdude").startsWith("avrdude 7."))
                << HelpMenu::describeTool("/usr/bin/avrdude").toStdString();
    }
}

} // namespace
