// The application controller: start-up, numbering, opening files, activation, recent files,
// saving, closing and quitting, driven with scripted dialogs and real files.
#include "fakeportdetails.h"
#include "sessionfixture.h"
#include "ui_mainwindow.h"
#include "ui_sessionwindow.h"
#include "workingdirectory.h"

#include "app/applicationcontroller.h"
#include "app/packagewindow.h"
#include "model/plistfile.h"
#include "model/sessionsettings.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

class ApplicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().clear();
        ASSERT_TRUE(m_dir.isValid());
    }
    void TearDown() override { QSettings().clear(); }

    std::unique_ptr<ApplicationController> makeApplication()
    {
        return std::make_unique<ApplicationController>(&dialogs, &registry);
    }
    QString writeSession(const QString &name, const QVariantMap &dictionary)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(PlistFile::write(path, dictionary));
        return path;
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    static QStringList names(const QList<SessionController *> &sessions)
    {
        QStringList all;
        for (const SessionController *d : sessions)
            all << QFileInfo(d->document().filename()).fileName();
        return all;
    }
    // Closes a session window as the user would and lets the deferred destruction happen.
    static void closeWindow(SessionController *controller)
    {
        controller->window()->close();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // An item of the File menu that the application puts into every session window.
    static QAction *fileMenuItem(QMainWindow *window, const QString &text)
    {
        for (QAction *menu : window->menuBar()->actions()) {
            if (!menu->menu())
                continue;
            for (QAction *item : menu->menu()->actions()) {
                if (item->text() == text)
                    return item;
            }
        }
        return nullptr;
    }
    // Triggers the item from the event loop, as the menu does, and serves events for a while.
    static void triggerFromTheLoop(QAction *item, int milliseconds = 200)
    {
        ASSERT_NE(item, nullptr);
        QTimer::singleShot(0, item, &QAction::trigger);
        QTest::qWait(milliseconds);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Runs the application's own event loop (QCoreApplication::exec) with the item triggered from
    // it; true when the program quit, false when it was still running after the given time. The
    // default is a generous ceiling for a quit that must come; a quit that must not come is given
    // a short while to go wrong in.
    static bool quitsThroughTheLoop(QAction *item, int milliseconds = 30000)
    {
        bool timedOut = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&timedOut] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        guard.start(milliseconds);
        QTimer::singleShot(0, item, &QAction::trigger);
        const int status = QCoreApplication::exec();
        return !timedOut && status == 0;
    }

    static constexpr int refusedQuitMs = 1500;

    ScriptedDialogs dialogs;
    FakePortRegistry registry;
    QTemporaryDir m_dir;
};

TEST_F(ApplicationTest, startUpMakesOneUntitledSessionUnlessAFileWasOpened)
{
    {
        auto app = makeApplication();
        app->setUpAfterLoad();
        EXPECT_TRUE(app->sessions().isEmpty());
        WAIT_FOR(app->sessions().size() == 1);
        QTest::qWait(100);
        EXPECT_EQ(names(app->sessions()), QStringList({"Untitled 1"}));
    }
    {
        const QString file = writeSession("board.flashkit", {{"programmer", "USBasp"}});
        auto app = makeApplication();
        app->setUpAfterLoad();
        EXPECT_TRUE(app->openFile(file));
        QTest::qWait(ApplicationController::startupDelayMilliseconds + 200);
        ASSERT_EQ(app->sessions().size(), 1);
        EXPECT_EQ(app->sessions().constFirst()->document().filename(), file);
        EXPECT_EQ(app->newSession()->document().filename(), "Untitled 1");
    }
    {
        auto app = makeApplication();
        app->setUpAfterLoad();
        EXPECT_TRUE(app->openFile(path("missing.flashkit")));
        ASSERT_EQ(dialogs.alerts().size(), 1);
        EXPECT_EQ(dialogs.alerts()[0].message, "Could not find file.");
        EXPECT_EQ(dialogs.alerts()[0].informative,
                  "\nFile may have moved or have been deleted, or of the wrong type.\n");
        EXPECT_TRUE(dialogs.alerts()[0].details.contains("missing.flashkit"));
        WAIT_FOR(app->sessions().size() == 1);
        EXPECT_EQ(names(app->sessions()), QStringList({"Untitled 1"}));
    }
}

TEST_F(ApplicationTest, filesThatAreNotSessionsAreRefusedWithTheAlert)
{
    QFile text(path("notes.flashkit"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("just some text\n");
    text.close();
    QFile array(path("array.flashkit"));
    ASSERT_TRUE(array.open(QIODevice::WriteOnly));
    array.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
                "<string>a</string></array></plist>\n");
    array.close();

    QFile broken(path("broken.flashkit"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                 "<key>a</key>\n<string>b</dict>\n</plist>\n");
    broken.close();
    ASSERT_TRUE(QDir().mkdir(path("folder.flashkit")));

    // Each refusal keeps the alert's own texts and says exactly why in its details.
    struct Row
    {
        const char *name;
        const char *reason;
    };
    const Row rows[] = {
            {"notes.flashkit", "not a well-formed XML property list"},
            {"array.flashkit", "dictionary"},
            {"broken.flashkit", "(line 5)"},
            {"folder.flashkit", "names a folder"},
    };
    auto app = makeApplication();
    app->setUpAfterLoad();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        dialogs.reset();
        EXPECT_EQ(app->openPath(path(QString::fromLatin1(row.name))), nullptr);
        ASSERT_EQ(dialogs.alerts().size(), 1);
        const ScriptedDialogs::Alert alert = dialogs.alerts().constFirst();
        EXPECT_EQ(alert.message, "Could not find file.");
        EXPECT_EQ(alert.informative,
                  "\nFile may have moved or have been deleted, or of the wrong type.\n");
        EXPECT_TRUE(alert.details.contains(path(QString::fromLatin1(row.name))));
        EXPECT_TRUE(alert.details.contains(QString::fromLatin1(row.reason)))
                << alert.details.toStdString();
    }
    EXPECT_TRUE(app->sessions().isEmpty());
    EXPECT_TRUE(app->recentFiles().isEmpty());
    EXPECT_FALSE(app->openedFromFile());
}

TEST_F(ApplicationTest, untitledNumbersAreNeverReused)
{
    auto app = makeApplication();
    app->setUpAfterLoad();
    app->newSession();                     // before the timer: Untitled 1
    WAIT_FOR(app->sessions().size() == 2); // the timer adds Untitled 2
    closeWindow(app->sessions()[1]);
    app->newSession();
    EXPECT_EQ(names(app->sessions()), QStringList({"Untitled 1", "Untitled 3"}));
}

TEST_F(ApplicationTest, openingAFileTwiceGivesTwoSessionsAndOneRecentEntry)
{
    const QString a = writeSession("a.flashkit", {});
    const QString b = writeSession("b.flashkit", {});
    auto app = makeApplication();
    app->openPath(a);
    app->openPath(b);
    app->openPath(a);
    EXPECT_EQ(app->sessions().size(), 3);
    EXPECT_EQ(app->recentFiles(), QStringList({b, a}));
}

// `cd boards && flashkit board.flashkit`: the name, title and recent entry are absolute, so the
// entry still opens from any other folder.
TEST_F(ApplicationTest, aRelativePathBecomesAbsoluteAtTheDoor)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("boards"));
    const QString file = writeSession("boards/board.flashkit", {{"programmer", "USBasp"}});
    auto app = makeApplication();
    app->setUpAfterLoad();
    {
        WorkingDirectory cwd(path("boards"));
        ASSERT_TRUE(app->openFile("./board.flashkit"));
    }
    ASSERT_EQ(app->sessions().size(), 1);
    EXPECT_EQ(app->sessions().constFirst()->document().filename(), file);
    EXPECT_EQ(app->sessions().constFirst()->window()->windowTitle(), file);
    EXPECT_EQ(app->recentFiles(), QStringList{file});

    // From elsewhere the recent entry still opens the file, and so does a hand-over from a later
    // launch.
    app->recentFile(app->recentFiles().constFirst());
    app->openHandedOver({file});
    ASSERT_EQ(app->sessions().size(), 3);
    EXPECT_EQ(app->recentFiles(), QStringList{file});
    EXPECT_TRUE(dialogs.alerts().isEmpty());
}

TEST_F(ApplicationTest, closingActivatesTheMostRecentlyActiveSession)
{
    auto app = makeApplication();
    SessionController *one = app->newSession();
    SessionController *two = app->newSession();
    SessionController *three = app->newSession();
    for (SessionController *d : {one, three, two})
        app->sessionActivated(d);
    EXPECT_EQ(app->activeSession(), two);

    closeWindow(two);
    EXPECT_EQ(app->activeSession(), three);
    EXPECT_EQ(app->sessionsByActivation(), QList<SessionController *>({one, three}));

    closeWindow(one); // not the active one: the active one stays active
    EXPECT_EQ(app->activeSession(), three);

    closeWindow(three);
    EXPECT_EQ(app->activeSession(), nullptr);
    app->save(); // nothing to save to: does nothing
    app->saveAs();
    EXPECT_TRUE(dialogs.savePanels().isEmpty());
}

TEST_F(ApplicationTest, quitStopsAtTheFirstSessionThatCancels)
{
    auto app = makeApplication();
    app->setUpAfterLoad();
    QList<SessionController *> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions << app->newSession();
        sessions.last()->ui()->fuseField->setText(QStringLiteral("ff")); // a change
    }
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
    dialogs.answerClose(Dialogs::CloseAnswer::Cancel);
    app->ui()->package->setText(QStringLiteral("/opt/avr"));

    EXPECT_FALSE(app->mayQuit());
    EXPECT_EQ(dialogs.questions(),
              QStringList({"Do you want save changes made to Untitled 1?",
                           "Do you want save changes made to Untitled 2?"}));
    EXPECT_FALSE(QSettings().contains("Developement Package"));
    EXPECT_FALSE(QSettings().contains("AVR Recent Files"));
    EXPECT_EQ(app->sessions().size(), 3);
}

// File ▸ Quit through the application's own event loop: each changed session is asked once, an
// unchanged one not at all, and the windows are not closed one by one (which would ask again).
TEST_F(ApplicationTest, quitAsksEachChangedSessionOnce)
{
    const QString unchanged = writeSession("unchanged.flashkit",
                                           {{"hFuse", "d9"}, {"Dode Position", "1 2 900 620"}});
    const QString changed = writeSession("changed.flashkit", {{"hFuse", "d9"}});
    auto app = makeApplication();
    app->setUpAfterLoad();
    SessionController *first = app->openPath(unchanged);
    first->window()->setGeometry(60, 70, 900, 620);
    SessionController *second = app->openPath(changed);
    second->ui()->hFuseField->setText(QStringLiteral("e1"));
    SessionController *untitled = app->newSession();
    untitled->ui()->lockField->setText(QStringLiteral("3f"));
    dialogs.answerClose(Dialogs::CloseAnswer::Save);
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);

    EXPECT_TRUE(quitsThroughTheLoop(fileMenuItem(first->window(), "&Quit")));
    EXPECT_EQ(dialogs.questions(),
              QStringList({"Do you want save changes made to " + changed + "?",
                           "Do you want save changes made to Untitled 1?"}));
    EXPECT_EQ(PlistFile::read(changed)->value("hFuse").toString(), "e1");
    const QVariantMap kept = *PlistFile::read(unchanged);
    EXPECT_EQ(kept.value("hFuse").toString(), "d9");
    EXPECT_EQ(kept.value("Dode Position").toString(), "60 70 900 620");
    EXPECT_TRUE(QSettings().contains("Developement Package"));
    EXPECT_EQ(app->sessions().size(), 3); // ended with the program, not closed one by one
}

// "Cancel" in any session, or a cancelled save panel after "Save", stops the quit before anything
// is written: the files, the user defaults and every window stay as they were.
TEST_F(ApplicationTest, aCancelledQuitWritesNothing)
{
    const QString named = writeSession("named.flashkit", {{"hFuse", "d9"}});
    const QByteArray before = [&] {
        QFile file(named);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    auto app = makeApplication();
    app->setUpAfterLoad();
    SessionController *first = app->openPath(named);
    first->ui()->hFuseField->setText(QStringLiteral("e1"));
    SessionController *untitled = app->newSession();
    untitled->ui()->lockField->setText(QStringLiteral("3f"));

    dialogs.answerClose(Dialogs::CloseAnswer::Save);   // the named session
    dialogs.answerClose(Dialogs::CloseAnswer::Cancel); // the untitled one
    EXPECT_FALSE(quitsThroughTheLoop(fileMenuItem(first->window(), "&Quit"), refusedQuitMs));
    dialogs.answerClose(Dialogs::CloseAnswer::Save);
    dialogs.answerClose(Dialogs::CloseAnswer::Save);
    dialogs.answerSave(std::nullopt);
    EXPECT_FALSE(quitsThroughTheLoop(fileMenuItem(first->window(), "&Quit"), refusedQuitMs));

    EXPECT_EQ(dialogs.questions().size(), 4);
    QFile file(named);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList({"named.flashkit"}));
    EXPECT_FALSE(QSettings().contains("Developement Package"));
    EXPECT_EQ(app->sessions(), QList<SessionController *>({first, untitled}));
    EXPECT_TRUE(first->window()->isVisible() && untitled->window()->isVisible());

    // Closing now asks once more, since nothing was saved.
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
    closeWindow(first);
    EXPECT_EQ(dialogs.questions().size(), 5);
}

TEST_F(ApplicationTest, theCloseQuestionTable)
{
    auto app = makeApplication();
    app->setUpAfterLoad();

    // An untouched untitled session closes without a question and writes nothing.
    SessionController *untitled = app->newSession();
    closeWindow(untitled);
    EXPECT_TRUE(dialogs.questions().isEmpty());
    EXPECT_TRUE(QDir(m_dir.path()).isEmpty());

    // An untouched named session rewrites only its frames.
    const QString named = writeSession("named.flashkit",
                                       {{"hFuse", "d9"}, {"Board Notes", qint64(3)}});
    SessionController *controller = app->openPath(named);
    controller->window()->setGeometry(60, 70, 900, 620);
    closeWindow(controller);
    EXPECT_TRUE(dialogs.questions().isEmpty());
    QVariantMap onDisk = *PlistFile::read(named);
    EXPECT_EQ(onDisk.value("Dode Position").toString(), "60 70 900 620");
    EXPECT_EQ(onDisk.value("hFuse").toString(), "d9");
    EXPECT_EQ(onDisk.value("Board Notes"), QVariant(qint64(3)));

    // "Don't Save" keeps the settings as last saved and updates the frames.
    controller = app->openPath(named);
    controller->ui()->hFuseField->setText(QStringLiteral("e1"));
    controller->window()->setGeometry(80, 90, 900, 620);
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
    closeWindow(controller);
    onDisk = *PlistFile::read(named);
    EXPECT_EQ(onDisk.value("hFuse").toString(), "d9");
    EXPECT_EQ(onDisk.value("Dode Position").toString(), "80 90 900 620");

    // "Save" on an untitled session with the panel cancelled: the window stays open with its
    // changes, as "Cancel" keeps it; nothing is written.
    SessionController *changed = app->newSession();
    changed->ui()->lockField->setText(QStringLiteral("3f"));
    dialogs.answerClose(Dialogs::CloseAnswer::Save);
    dialogs.answerSave(std::nullopt);
    closeWindow(changed);
    EXPECT_TRUE(app->sessions().contains(changed));
    EXPECT_TRUE(changed->window()->isVisible());
    EXPECT_EQ(changed->document().dictionary().value("lock").toString(), "3f");
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList({"named.flashkit"}));
    // Asked again, "Save" with a path saves it there and closes.
    dialogs.answerClose(Dialogs::CloseAnswer::Save);
    dialogs.answerSave(path("kept.flashkit"));
    closeWindow(changed);
    EXPECT_FALSE(app->sessions().contains(changed));
    EXPECT_EQ(PlistFile::read(path("kept.flashkit"))->value("lock").toString(), "3f");

    // "Cancel" keeps the window open with the terminal closed and its window hidden.
    SessionController *kept = app->newSession();
    kept->ui()->lockField->setText(QStringLiteral("3f"));
    kept->terminalWindow()->show();
    dialogs.answerClose(Dialogs::CloseAnswer::Cancel);
    closeWindow(kept);
    EXPECT_TRUE(app->sessions().contains(kept));
    EXPECT_TRUE(kept->window()->isVisible());
    EXPECT_FALSE(kept->terminalWindow()->isVisible());
    EXPECT_FALSE(kept->sessionTerminal().opened());

    // Closing only the terminal window asks nothing.
    const int asked = dialogs.questions().size();
    kept->terminalWindow()->show();
    kept->terminalWindow()->close();
    EXPECT_EQ(dialogs.questions().size(), asked);
    EXPECT_TRUE(app->sessions().contains(kept));
}

TEST_F(ApplicationTest, saveAsNamesTheSessionAndJoinsTheRecentFiles)
{
    auto app = makeApplication();
    app->setUpAfterLoad();
    SessionController *controller = app->newSession();
    app->sessionActivated(controller);
    controller->ui()->hFuseField->setText(QStringLiteral("d9"));

    const QString target = path("blink.flashkit");
    dialogs.answerSave(target);
    app->save(); // untitled: Save is Save As
    ASSERT_EQ(dialogs.savePanels().size(), 1);
    EXPECT_EQ(dialogs.savePanels()[0], QStringList({"Save avrdude", "flashkit", "Untitled 1"}));
    EXPECT_EQ(controller->document().filename(), target);
    EXPECT_EQ(controller->window()->windowTitle(), target);
    EXPECT_FALSE(controller->document().untitled());
    EXPECT_EQ(app->recentFiles(), QStringList({target}));
    EXPECT_EQ(PlistFile::read(target)->value("hFuse").toString(), "d9");
    EXPECT_FALSE(PlistFile::read(target)->contains("Dode Position"));

    // Save As to a path already in the list leaves it there twice.
    dialogs.answerSave(target);
    app->saveAs();
    EXPECT_EQ(app->recentFiles(), QStringList({target, target}));
    EXPECT_EQ(QSettings().value("AVR Recent Files").toStringList(), QStringList({target, target}));

    // Later saves go to the new path without a panel; an untouched close asks nothing.
    controller->ui()->hFuseField->setText(QStringLiteral("e2"));
    app->save();
    EXPECT_EQ(dialogs.savePanels().size(), 2);
    EXPECT_EQ(PlistFile::read(target)->value("hFuse").toString(), "e2");
    closeWindow(controller);
    EXPECT_TRUE(dialogs.questions().isEmpty());
}

// Browse… for the dump folder, Save As, then Close from the menu, in the application's own event
// loop: nothing changed since the save, so nothing is asked; the file holds the saved settings
// with the current frames, and the last window closing quits.
TEST_F(ApplicationTest, closeAfterBrowseAndSaveAsAsksNothing)
{
    auto app = makeApplication();
    app->setUpAfterLoad();
    app->openSession(); // the start-up session, made now
    SessionController *controller = app->sessions().constFirst();
    controller->window()->activateWindow();
    WAIT_FOR(app->activeSession() == controller
             && QApplication::activeWindow() == controller->window());

    const QString folder = path("dumps");
    ASSERT_TRUE(QDir().mkpath(folder));
    dialogs.answerOpen(folder);
    controller->ui()->browseFolderButton->click();
    const QString target = path("saved.flashkit");
    dialogs.answerSave(target);
    triggerFromTheLoop(fileMenuItem(controller->window(), "Save &As…"));
    ASSERT_EQ(controller->document().filename(), target);
    controller->window()->setGeometry(40, 50, 900, 620);

    EXPECT_TRUE(quitsThroughTheLoop(fileMenuItem(controller->window(), "&Close")));
    EXPECT_TRUE(dialogs.questions().isEmpty()) << dialogs.questions().join('\n').toStdString();
    EXPECT_TRUE(app->sessions().isEmpty());
    const QVariantMap onDisk = *PlistFile::read(target);
    EXPECT_EQ(onDisk.value("downloadFolder").toString(), folder);
    EXPECT_EQ(onDisk.value("Dode Position").toString(), "40 50 900 620");
}

// A session that has agreed to end is not asked again by a later close request (the desktop's, or
// one still queued), and its file is not rewritten.
TEST_F(ApplicationTest, aSecondCloseRequestAsksNothingAndWritesNothing)
{
    const QString named = writeSession("named.flashkit",
                                       {{"hFuse", "d9"}, {"Dode Position", "1 2 900 620"}});
    auto app = makeApplication();
    SessionController *controller = app->openPath(named);
    controller->window()->setGeometry(60, 70, 900, 620);
    QCloseEvent first;
    QCoreApplication::sendEvent(controller->window(), &first);
    ASSERT_TRUE(first.isAccepted());
    ASSERT_TRUE(QFile::remove(named));
    QCloseEvent second;
    QCoreApplication::sendEvent(controller->window(), &second);
    EXPECT_TRUE(second.isAccepted());
    EXPECT_TRUE(dialogs.questions().isEmpty());
    EXPECT_FALSE(QFile::exists(named));
}

TEST_F(ApplicationTest, aFailedSaveIsReportedAndKeepsTheChanges)
{
    auto app = makeApplication();
    app->setUpAfterLoad();
    const QString gone = path("gone/board.flashkit"); // its folder does not exist
    SessionController *controller = app->newSession();
    app->sessionActivated(controller);
    controller->ui()->hFuseField->setText(QStringLiteral("d9"));
    dialogs.answerSave(gone);
    app->saveAs();
    ASSERT_EQ(dialogs.alerts().size(), 1);
    EXPECT_TRUE(dialogs.alerts()[0].informative.contains(gone));
    EXPECT_TRUE(controller->document().untitled());
    EXPECT_EQ(controller->document().filename(), "Untitled 1");
    EXPECT_TRUE(app->recentFiles().isEmpty());

    // A named session whose file cannot be written (a folder now stands at its path; tests run
    // as root, so file permissions would not stop the write): Save fails, the session still
    // counts as changed, and "Save" at close keeps the window open rather than lose the changes.
    const QString named = writeSession("named.flashkit", {});
    SessionController *other = app->openPath(named);
    app->sessionActivated(other);
    ASSERT_TRUE(QFile::remove(named));
    ASSERT_TRUE(QDir().mkdir(named));
    other->ui()->lFuseField->setText(QStringLiteral("ff"));
    app->save();
    EXPECT_EQ(dialogs.alerts().size(), 2);
    EXPECT_NE(other->document().dictionary(), other->document().savedDictionary());
    dialogs.answerClose(Dialogs::CloseAnswer::Save);
    closeWindow(other);
    EXPECT_TRUE(app->sessions().contains(other));
    EXPECT_TRUE(QFileInfo(named).isDir());
}

TEST_F(ApplicationTest, recentFilesSurviveARestart)
{
    QStringList files;
    for (int i = 1; i <= 9; ++i)
        files << writeSession(QStringLiteral("s%1.flashkit").arg(i), {});
    {
        auto app = makeApplication();
        app->setUpAfterLoad();
        for (const QString &file : files)
            app->openPath(file);
        QMenu menu;
        app->fillRecentMenu(&menu);
        EXPECT_EQ(menu.actions().size(), 9 + 2); // every path, a separator, "Clear Menu"
        for (SessionController *d : app->sessions())
            d->window()->hide();
        ASSERT_TRUE(app->mayQuit());
    }
    auto app = makeApplication();
    EXPECT_EQ(app->recentFiles(), files.mid(1));

    QMenu menu;
    app->fillRecentMenu(&menu);
    const QList<QAction *> items = menu.actions();
    ASSERT_EQ(items.size(), 8 + 2);
    EXPECT_EQ(items.first()->text(), files[1]);
    EXPECT_EQ(items[7]->text(), files[8]);
    EXPECT_TRUE(items[8]->isSeparator());
    EXPECT_EQ(items[9]->text(), "Clear Menu");

    items[9]->trigger();
    app->fillRecentMenu(&menu);
    EXPECT_TRUE(menu.actions().isEmpty());
    // Not stored until the next Save As or quit.
    EXPECT_EQ(QSettings().value("AVR Recent Files").toStringList().size(), 8);

    // An entry whose file went away shows the alert and stays.
    app = makeApplication();
    QFile::remove(files[8]);
    app->recentFile(files[8]);
    EXPECT_EQ(dialogs.alerts().size(), 1);
    EXPECT_TRUE(app->recentFiles().contains(files[8]));
}

// A "&" in a path is shown as it is, not taken for a mnemonic that eats it.
TEST_F(ApplicationTest, recentMenuShowsPathsWithAmpersandsWhole)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("a&b"));
    const QStringList files{writeSession("a&b/x&y.flashkit", {{"hFuse", "d9"}}),
                            writeSession("plain.flashkit", {{"hFuse", "d9"}})};
    auto app = makeApplication();
    for (const QString &file : files)
        ASSERT_NE(app->openPath(file), nullptr);
    QMenu menu;
    app->fillRecentMenu(&menu);
    ASSERT_GE(menu.actions().size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QAction *item = menu.actions().at(i);
        const QString shown = QString(item->text())
                                      .replace(QStringLiteral("&&"), QStringLiteral("&"));
        EXPECT_EQ(shown, files.at(i));
        EXPECT_TRUE(QKeySequence::mnemonic(item->text()).isEmpty()) << item->text().toStdString();
    }
    QAction *first = menu.actions().constFirst();
    first->trigger();
    QTest::qWait(50);
    EXPECT_TRUE(dialogs.alerts().isEmpty());
}

TEST_F(ApplicationTest, developmentPackageDefault)
{
    auto app = makeApplication();
    app->setUpAfterLoad();
    const QString shown = app->ui()->package->text();
    EXPECT_TRUE(QFileInfo(shown + "/bin/avrdude").isExecutable() || shown == "/usr");
    app->ui()->package->setText(QStringLiteral("/somewhere"));
    app->packageWindow()->useDetectedPackage();
    EXPECT_EQ(app->ui()->package->text(), shown);

    // A session takes the field's text when it is created and keeps it.
    app->ui()->package->setText(QStringLiteral("/opt/avr"));
    SessionController *controller = app->newSession();
    app->ui()->package->setText(QStringLiteral("/elsewhere"));
    EXPECT_EQ(controller->packagePath(), "/opt/avr");
    controller->window()->hide();
    ASSERT_TRUE(app->mayQuit());
    EXPECT_EQ(QSettings().value("Developement Package").toString(), "/elsewhere");
}

TEST_F(ApplicationTest, portListAppendsTheCurrentPortsThenWhatIsBehindThem)
{
    registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}, {"ttyUSB1", "/dev/ttyUSB1"}});
    FakePortDetails details;
    PortDetails uno;
    uno.kind = PortDetails::Kind::UsbDevice;
    uno.vendorId = "2341";
    uno.productId = "0043";
    uno.product = "Arduino Uno";
    uno.serial = "8573";
    details.set("/dev/ttyACM0", uno);
    auto app = std::make_unique<ApplicationController>(&dialogs, &registry, nullptr, &details);
    app->setUpAfterLoad();
    app->showPortList();
    app->showPortList();
    const QString once = QStringLiteral("ttyACM0\nttyUSB1\n"
                                        "ttyACM0 \u2014 Arduino Uno (2341:0043), serial 8573\n"
                                        "ttyUSB1 \u2014 missing\n");
    EXPECT_EQ(app->ui()->serialPortView->toPlainText(), once + once);
}

// A development package whose bin/avrdude is a script that runs until the test lets it end, so
// that a run is in progress while the test quits or closes, however slow the machine.
QString heldToolRelease(const QTemporaryDir &dir)
{
    return dir.filePath(QStringLiteral("pkg/release"));
}

QString heldPackage(const QTemporaryDir &dir)
{
    QDir(dir.path()).mkpath(QStringLiteral("pkg/bin"));
    const QString tool = dir.filePath(QStringLiteral("pkg/bin/avrdude"));
    QFile script(tool);
    script.open(QIODevice::WriteOnly);
    script.write(QStringLiteral("#!/bin/sh\necho working >&2\n"
                                "while [ ! -e '%1' ]; do sleep 0.02; done\n")
                         .arg(heldToolRelease(dir))
                         .toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return dir.filePath(QStringLiteral("pkg"));
}

bool releaseHeldTool(const QTemporaryDir &dir)
{
    QFile release(heldToolRelease(dir));
    return release.open(QIODevice::WriteOnly);
}

TEST_F(ApplicationTest, quitIsRefusedWhileARunIsInProgress)
{
    registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}});
    auto app = makeApplication();
    app->setUpAfterLoad();
    app->ui()->package->setText(heldPackage(m_dir));
    SessionController *controller = app->newSession();
    controller->ui()->serialPortMenu->setCurrentIndex(0);
    controller->runs().upload();
    WAIT_FOR(controller->runs().isRunning());
    WAIT_FOR(!controller->ui()->abortButton->isHidden());

    EXPECT_FALSE(app->mayQuit());
    ASSERT_EQ(dialogs.alerts().size(), 1);
    EXPECT_TRUE(dialogs.alerts()[0].message.contains("Untitled 1"));
    EXPECT_TRUE(dialogs.questions().isEmpty());
    EXPECT_FALSE(QSettings().contains("Developement Package"));

    controller->runs().abort();
    WAIT_FOR(!controller->runs().isRunning())
            << controller->ui()->textView->toPlainText().toStdString();
    EXPECT_TRUE(controller->ui()->textView->toPlainText().contains("[ Task runtime:"));
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
    EXPECT_TRUE(app->mayQuit());
}

TEST_F(ApplicationTest, aSessionClosedDuringARunLivesUntilTheRunEnds)
{
    registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}});
    auto app = makeApplication();
    app->setUpAfterLoad();
    app->ui()->package->setText(heldPackage(m_dir));
    QPointer<SessionController> controller = app->newSession();
    controller->ui()->serialPortMenu->setCurrentIndex(0);
    controller->runs().upload();
    WAIT_FOR(controller->runs().isRunning());

    dialogs.answerClose(Dialogs::CloseAnswer::DontSave); // the chosen port is a change
    closeWindow(controller);
    EXPECT_TRUE(app->sessions().isEmpty());
    ASSERT_FALSE(controller.isNull()); // still running: not destroyed yet
    EXPECT_FALSE(app->mayQuit());      // and the quit waits for it
    ASSERT_TRUE(releaseHeldTool(m_dir));
    WAIT_FOR(controller.isNull());
    EXPECT_TRUE(app->mayQuit());
}

} // namespace

namespace {

// Quitting with every window closed while a closed session still runs waits for that run, then
// quits by itself (storing the user defaults as any quit does).
TEST_F(ApplicationTest, aQuitWithOnlyAClosedSessionRunningHappensWhenTheRunEnds)
{
    registry.setPorts({{"ttyACM0", "/dev/ttyACM0"}});
    auto app = makeApplication();
    app->setUpAfterLoad();
    app->ui()->package->setText(heldPackage(m_dir));
    QPointer<SessionController> controller = app->newSession();
    controller->ui()->serialPortMenu->setCurrentIndex(0);
    controller->runs().upload();
    WAIT_FOR(controller->runs().isRunning());
    dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
    closeWindow(controller);

    app->requestQuit();
    EXPECT_FALSE(QSettings().contains("Developement Package")); // not yet
    ASSERT_TRUE(releaseHeldTool(m_dir));
    WAIT_FOR(controller.isNull());
    WAIT_FOR(QSettings().contains("Developement Package"));
    EXPECT_TRUE(dialogs.alerts().isEmpty());
}

} // namespace
