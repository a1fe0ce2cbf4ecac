/*
 * Tracks the open and closing sessions and the application-wide actions, and decides when the
 * program may quit. Sessions are created, or opened from files, into m_sessions and come to the
 * front through ProductionWindow::install. Their windows report activation and closing back
 * through the SessionHost overrides; sessionActivated and sessionClosing keep
 * m_sessionsByActivation in recency order. A closed session waits in m_closing until it destroys
 * itself, and a quit that was waiting on it resumes then. Port hot-plug events from the monitor go
 * to every live session in turn and then to the package window.
 */
#include "applicationcontroller.h"

#include "app/helpmenu.h"
#include "app/packagewindow.h"
#include "app/productionwindow.h"

#include "app/instancechannel.h"

#include "model/sessiondocument.h"
#include "platform/constants.h"
#include "platform/dialogs.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/portdetails.h"
#include "session/sessioncloser.h"
#include "session/sessioncontroller.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"
#include "tool/packagepath.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTimer>

#include <utility>
#include <vector>

// The header declares m_portGate before m_gatedDialogs and m_portMonitor, so the gate is already
// constructed when both take references to it here.
ApplicationController::ApplicationController(Dialogs *dialogs,
                                             PortRegistry *registry,
                                             std::unique_ptr<PortWatch> watch,
                                             PortDetailsSource *details)
    : m_gatedDialogs(*dialogs, m_portGate)
    , m_portMonitor(*registry, m_portGate, std::move(watch))
{
    // Every session is given this one services bundle, so the dialogs they see are the gated ones,
    // not the raw dialogs passed in.
    m_services.host = this;
    m_services.dialogs = &m_gatedDialogs;
    m_services.registry = registry;
    m_services.portGate = &m_portGate;
    m_services.portMonitor = &m_portMonitor;
    // Without a details source one is created and owned here; m_ownPortDetails keeps it alive for
    // as long as the sessions hold the raw pointer.
    if (!details) {
        m_ownPortDetails = std::make_unique<SystemPortDetails>();
        details = m_ownPortDetails.get();
    }
    m_services.details = details;
    m_sessions.reserve(16);
    m_sessionsByActivation.reserve(16);
    m_recentFiles.load();
    createActions();
    // The last window closing is a quit request like File ▸ Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // Quit only when no session is open; if sessions remain, closing the last visible window is
    // left alone.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (m_sessions.isEmpty())
            requestQuit();
    });
    startPortMonitoring();
}

ApplicationController::~ApplicationController()
{
    // Closing sessions are held through QPointer, so one that has already destroyed itself reads
    // as null, and deleting null does nothing.
    for (SessionController *controller : std::as_const(m_sessions))
        delete controller;
    for (const QPointer<SessionController> &controller : std::as_const(m_closing))
        delete controller.data();
}

void ApplicationController::createActions()
{
    // Each action is parented to the controller, so the same objects are added to every menu bar
    // that installMenus fills.
    auto action = [this](const QString &text, const QKeySequence &shortcut, auto slot) {
        auto *a = new QAction(text, this);
        a->setShortcut(shortcut);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    m_newAction = action(tr("&New"), QKeySequence::New, &ApplicationController::newSession);
    m_openAction = action(tr("&Open…"), QKeySequence::Open, &ApplicationController::open);
    m_saveAction = action(tr("&Save"), QKeySequence::Save, &ApplicationController::save);
    m_saveAsAction = action(tr("Save &As…"), QKeySequence::SaveAs, &ApplicationController::saveAs);
    m_closeAction = new QAction(tr("&Close"), this);
    m_closeAction->setShortcut(QKeySequence::Close);
    // Close has no slot of its own: it closes whichever window is active, and that window's close
    // handling decides what follows.
    connect(m_closeAction, &QAction::triggered, this, [] {
        if (QWidget *window = QApplication::activeWindow())
            window->close();
    });
    m_quitAction = action(tr("&Quit"), QKeySequence::Quit, &ApplicationController::requestQuit);
    m_portListAction = action(tr("&Port List"),
                              QKeySequence(),
                              &ApplicationController::showPortList);
    // The help menu reads the package text each time it needs the tool path, so it follows later
    // edits in the package window.
    m_helpMenu = new HelpMenu([this] { return PackagePath::toolPath(packageText()); }, this);
    m_showMainAction = new QAction(tr("&Flashkit"), this);
    connect(m_showMainAction, &QAction::triggered, this, [this] {
        if (m_packageWindow)
            m_packageWindow->show();
    });
}

void ApplicationController::installMenus(QMenuBar *menuBar)
{
    QMenu *file = menuBar->addMenu(tr("&File"));
    file->addAction(m_newAction);
    file->addAction(m_openAction);
    QMenu *recent = file->addMenu(tr("Open &Recent"));
    // The recent menu is rebuilt each time just before it opens, so it never shows a stale list.
    connect(recent, &QMenu::aboutToShow, this, [this, recent] { fillRecentMenu(recent); });
    file->addSeparator();
    file->addAction(m_saveAction);
    file->addAction(m_saveAsAction);
    file->addSeparator();
    file->addAction(m_closeAction);
    file->addAction(m_quitAction);
    QMenu *window = menuBar->addMenu(tr("&Window"));
    window->addAction(m_portListAction);
    window->addAction(m_showMainAction);
    m_helpMenu->install(menuBar);
}

void ApplicationController::setUpAfterLoad()
{
    // The "Flashkit" window is built when it is first shown.
    m_packageWindow = std::make_unique<PackageWindow>(*m_services.registry,
                                                      *m_services.details,
                                                      m_portMonitor,
                                                      [this](QMenuBar *menuBar) {
                                                          installMenus(menuBar);
                                                      });

    // The first session is not made right away; openSession runs after the start-up delay, which
    // leaves time for files handed in at launch to be opened first.
    QTimer::singleShot(Timings::startupDelayMilliseconds,
                       this,
                       &ApplicationController::openSession);
}

void ApplicationController::openSession()
{
    // Not inside an open alert: the window would cover the alert it is blocked by. It comes once
    // the alert has been answered, unless a file has been opened by then.
    if (m_gatedDialogs.isShowing()) {
        // Retries itself once every alert is closed; the m_openedFromFile check below still runs
        // then, so a file opened meanwhile cancels the untitled window.
        m_gatedDialogs.whenNoneShowing([this] { openSession(); });
        return;
    }
    if (m_openedFromFile)
        return;
    // Set before newSession so any later call to openSession does nothing.
    m_openedFromFile = true;
    newSession();
}

QString ApplicationController::packageText() const
{
    // Reads the live text from the package window once it exists, and the stored setting before
    // that.
    return m_packageWindow ? m_packageWindow->package() : PackagePath::stored();
}

SessionController *ApplicationController::newSession()
{
    const QString package = packageText();
    // m_uniqueCount starts at 1 and is never decremented, so titles go "Untitled 1", "Untitled 2",
    // and so on, and a number is never reused after a window closes.
    const int number = m_uniqueCount++;
    SessionController *controller
            = SessionController::createUntitled(QStringLiteral("Untitled %1").arg(number),
                                                nullptr,
                                                package,
                                                m_services);
    if (controller)
        m_sessions.append(controller);
    ProductionWindow::install(controller, m_services.dialogs);
    return controller;
}

SessionController *ApplicationController::openPath(const QString &path)
{
    QStringList failures;
    SessionController *controller = openOrNote(path, failures);
    alertCouldNotOpen(failures);
    return controller;
}

SessionController *ApplicationController::openOrNote(const QString &path, QStringList &failures)
{
    QString reason;
    std::optional<SessionDocument> document = SessionDocument::open(path, &reason);
    if (!document) {
        failures << QStringLiteral("%1\n%2").arg(path, reason);
        return nullptr;
    }
    // A file opened while the only window is an untouched "Untitled 1" takes its place.
    SessionController *untouched = soleUntouchedUntitled();
    SessionController *controller = SessionController::createFromDocument(std::move(*document),
                                                                          packageText(),
                                                                          m_services);
    // The untouched window is replaced only when the new one was created. It is marked ended and
    // removed from the lists before its window closes.
    if (controller && untouched) {
        untouched->closer().markEnded();
        sessionClosing(untouched);
        untouched->window()->close();
    }
    if (controller) {
        m_openedFromFile = true;
        m_sessions.append(controller);
        ProductionWindow::install(controller, m_services.dialogs);
        // Made absolute when the file was read.
        m_recentFiles.opened(controller->document().filename());
    }
    return controller;
}

SessionController *ApplicationController::soleUntouchedUntitled() const
{
    if (m_sessions.size() != 1)
        return nullptr;
    SessionController *only = m_sessions.constFirst();
    // Running avrdude or an opened terminal counts as use even without unsaved changes.
    if (!only->document().untitled() || only->runs().isRunning()
        || only->sessionTerminal().opened())
        return nullptr;
    // Pulls any pending form edits into the document first, so edits not yet collected still count
    // as unsaved changes.
    only->settingsForm().collectSettings();
    return only->document().hasUnsavedChanges() ? nullptr : only;
}

void ApplicationController::alertCouldNotOpen(const QStringList &failures)
{
    if (failures.isEmpty())
        return;
    // The alert's own texts stay general; the details say what exactly was wrong with each file.
    m_services.dialogs->alertWithDetails(
            QStringLiteral("Could not find file."),
            QStringLiteral("\nFile may have moved or have been deleted, or of the wrong "
                           "type.\n"),
            failures.join(QStringLiteral("\n\n")));
}

void ApplicationController::openFiles(const QStringList &paths)
{
    QStringList failures;
    for (const QString &path : paths)
        openOrNote(path, failures);
    alertCouldNotOpen(failures);
}

void ApplicationController::open()
{
    Dialogs::OpenOptions options;
    if (const std::optional<QString> path = m_services.dialogs->chooseOpenPath(options))
        openPath(*path);
}

bool ApplicationController::openFile(const QString &path)
{
    openPath(path);
    // Always reports success; a failure has already been shown in the alert from openPath.
    return true;
}

void ApplicationController::openHandedOver(const QStringList &paths)
{
    // An empty list makes a new session the one to bring forward; otherwise each successful open
    // replaces it. With paths a, b, c all opening, c ends up in front.
    SessionController *front = paths.isEmpty() ? newSession() : nullptr;
    if (front)
        qCInfo(lcInstance) << "made the window" << front->window()->windowTitle();
    // The files that could not be opened are told in one alert once all have been tried.
    QStringList failures;
    for (const QString &path : paths) {
        if (SessionController *opened = openOrNote(path, failures)) {
            front = opened;
            qCInfo(lcInstance) << "opened" << path << "in the window"
                               << front->window()->windowTitle();
        }
    }
    alertCouldNotOpen(failures);
    // A session that ended while the alert was open is not brought back.
    if (front && !m_sessions.contains(front))
        front = nullptr;
    if (!front)
        front = m_activeSession;
    if (front) {
        front->activate();
        return;
    }
    // Only reached when no session is left at all; the package window stands in as the program's
    // front.
    if (m_packageWindow)
        m_packageWindow->show();
}

void ApplicationController::showPortList()
{
    if (m_packageWindow)
        m_packageWindow->showPortList();
}

QMainWindow *ApplicationController::mainWindow() const
{
    return m_packageWindow ? m_packageWindow->window() : nullptr;
}

Ui::MainWindow *ApplicationController::ui() const
{
    return m_packageWindow ? m_packageWindow->ui() : nullptr;
}

void ApplicationController::save()
{
    if (m_activeSession)
        m_activeSession->saver().saveOrAskWhere();
}

void ApplicationController::saveAs()
{
    if (m_activeSession)
        m_activeSession->saver().saveAs();
}

void ApplicationController::sessionActivated(SessionController *controller)
{
    m_activeSession = controller;
    // Removing before appending keeps each session once, with the most recently active last.
    m_sessionsByActivation.removeAll(controller);
    m_sessionsByActivation.append(controller);
}

void ApplicationController::sessionClosing(SessionController *controller)
{
    m_sessions.removeAll(controller);
    m_sessionsByActivation.removeAll(controller);
    // Destroyed later, once its window has closed and any run of it has ended; never here,
    // inside the session's own close handler.
    m_closing.removeAll(nullptr);
    m_closing.append(controller);
    // Queued with the controller as context, so release runs after the current close handler
    // returns, and is dropped if the controller is gone first.
    QTimer::singleShot(0, controller, &SessionController::releaseWhenIdle);
    // A quit that waits for closed sessions' runs goes on once one of them is gone.
    connect(
            controller,
            &QObject::destroyed,
            this,
            [this] {
                // Queued, so requestQuit runs after the destruction has finished and
                // runningClosedSession no longer sees this controller.
                if (m_quitWhenIdle)
                    requestQuit();
            },
            Qt::QueuedConnection);
    if (m_sessionsByActivation.isEmpty()) {
        m_activeSession = nullptr;
        return;
    }
    // Activation passes to the most recently active remaining session.
    m_activeSession = m_sessionsByActivation.constLast();
    m_activeSession->activate();
}

bool ApplicationController::refuseQuitWhileRunning()
{
    // Quitting would kill avrdude in the middle of writing the chip.
    for (SessionController *controller : std::as_const(m_sessions)) {
        // Open sessions are checked before closed ones, and only the first running session found
        // is named in the alert.
        if (controller->runs().isRunning()) {
            m_services.dialogs->alert(
                    tr("“%1” is still running avrdude.").arg(controller->document().filename()),
                    tr("Quitting now would stop avrdude in the middle of its work on the chip. "
                       "Wait until the run has ended, or stop it with Abort in that session's "
                       "window, then quit again."));
            return true;
        }
    }
    if (const SessionController *controller = runningClosedSession()) {
        m_services.dialogs
                ->alert(tr("The closed session “%1” is still running avrdude.")
                                .arg(controller->document().filename()),
                        tr("Quitting now would stop avrdude in the middle of its work on the chip. "
                           "Wait until the run has ended, then quit again."));
        return true;
    }
    return false;
}

bool ApplicationController::mayQuit()
{
    if (refuseQuitWhileRunning())
        return false;
    // Every session is asked before any of them writes, so that "Cancel" in one leaves every
    // file as it was.
    std::vector<std::pair<SessionController *, SessionSaver::EndDecision>> decisions;
    for (SessionController *controller : std::as_const(m_sessions)) {
        // An empty answer means the user cancelled, and the quit stops before any session has
        // saved.
        std::optional<SessionSaver::EndDecision> decision = controller->closer().askToEnd();
        if (!decision)
            return false;
        decisions.emplace_back(controller, std::move(*decision));
    }
    for (const auto &[controller, decision] : decisions) {
        // A failed save stops the quit part-way. Sessions saved before it stay saved, and none is
        // marked ended.
        if (!controller->saver().end(decision))
            return false;
    }
    // Only after every save has succeeded: the sessions are marked ended, and the recent list and
    // the package path are stored.
    for (SessionController *controller : std::as_const(m_sessions))
        controller->closer().markEnded();
    updateRecentMenu();
    QSettings().setValue(AppSettings::developmentPackage, packageText());
    stopPortMonitoring();
    return true;
}

SessionController *ApplicationController::runningClosedSession() const
{
    for (const QPointer<SessionController> &controller : m_closing) {
        if (controller && controller->runs().isRunning())
            return controller;
    }
    return nullptr;
}

void ApplicationController::requestQuit()
{
    // Every window is gone but a closed session still runs: quit once it has ended (it is
    // destroyed then).
    m_quitWhenIdle = m_sessions.isEmpty() && runningClosedSession();
    if (m_quitWhenIdle)
        return;
    // exit, not quit: quit would close every window one by one, and each would ask again.
    if (mayQuit())
        QCoreApplication::exit(0);
}

// --- recent files --------------------------------------------------------------------------

void ApplicationController::addToRecentFiles(const QString &path)
{
    m_recentFiles.add(path);
}

void ApplicationController::updateRecentMenu()
{
    m_recentFiles.store();
}

void ApplicationController::recentFile(const QString &path)
{
    openPath(path);
}

void ApplicationController::clearRecentMenu()
{
    m_recentFiles.clear();
}

void ApplicationController::fillRecentMenu(QMenu *menu)
{
    // The menu is rebuilt each time. For an empty list it stays empty, with no separator and no
    // Clear item.
    menu->clear();
    if (m_recentFiles.files().isEmpty())
        return;
    for (const QString &path : m_recentFiles.files()) {
        // The full path as it is: a "&" in it is no mnemonic.
        QAction *item = menu->addAction(
                QString(path).replace(QLatin1Char('&'), QStringLiteral("&&")));
        // Queued: opening may show an alert, which should not run inside the menu's own loop.
        connect(item, &QAction::triggered, this, [this, path] {
            // The path is captured by value, so the action still opens the right file even if the
            // list changes before the timer fires.
            QTimer::singleShot(0, this, [this, path] { recentFile(path); });
        });
    }
    menu->addSeparator();
    QAction *clear = menu->addAction(tr("Clear Menu"));
    connect(clear, &QAction::triggered, this, &ApplicationController::clearRecentMenu);
}

// --- port hot-plug -------------------------------------------------------------------------

void ApplicationController::startPortMonitoring()
{
    // UniqueConnection keeps a restart after stopPortMonitoring from connecting twice and
    // delivering each change twice.
    connect(&m_portMonitor,
            &PortMonitor::portsChanged,
            this,
            &ApplicationController::portsChanged,
            Qt::UniqueConnection);
    m_portMonitor.start();
}

void ApplicationController::stopPortMonitoring()
{
    m_portMonitor.stop();
}

void ApplicationController::portsChanged(const PortChange &change)
{
    // Each session finishes, alerts included, before the next is told.
    // A session closed meanwhile is not told. Every session takes the monitor's enumeration
    // of this event; a change during an alert comes as the next event.
    const QList<SerialPort> ports = m_portMonitor.ports();
    // A copy, because an alert shown by one session can close others and change m_sessions while
    // the loop runs; the contains check then skips the ones that have gone.
    const QList<SessionController *> sessions = m_sessions;
    for (SessionController *controller : sessions) {
        if (m_sessions.contains(controller))
            controller->serialPortsChanged(!change.added.isEmpty(), ports);
    }
    if (m_packageWindow)
        m_packageWindow->listChange(change);
}
