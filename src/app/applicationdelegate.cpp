/*
 * Acts as the application's controller: it builds the shared menu actions and the main window with
 * its package path and extra-port settings, and it creates, tracks and tears down the sessions
 * (Dode objects). Every session gets the same SessionServices bundle, whose dialogs go through the
 * port event gate. Sessions report back through dodeBecameActive and dodeClosing, which keep three
 * lists: the open sessions, the most-recently-active order, and the closed sessions waiting to be
 * destroyed. Quitting is refused while any session, open or closed, is running avrdude; otherwise
 * every open session is asked before any of them ends. Port hot-plug events from the monitor go to
 * the open sessions and are logged in the port list view.
 */
#include "applicationdelegate.h"
#include "ui_mainwindow.h"

#include "app/instancechannel.h"

#include "model/sessiondocument.h"
#include "platform/constants.h"
#include "platform/dialogs.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/portdetails.h"
#include "session/dode.h"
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

// The initialisers pass m_portGate to the dialogs wrapper and the monitor before the body runs.
// This works because the header declares m_portGate before m_gatedDialogs and m_portMonitor, so
// the gate is constructed first.
ApplicationDelegate::ApplicationDelegate(Dialogs *dialogs,
                                         PortRegistry *registry,
                                         std::unique_ptr<PortWatch> watch,
                                         PortDetailsSource *details)
    : m_gatedDialogs(*dialogs, m_portGate)
    , m_portMonitor(*registry, m_portGate, std::move(watch))
{
    m_services.host = this;
    m_services.dialogs = &m_gatedDialogs;
    m_services.registry = registry;
    m_services.portGate = &m_portGate;
    // With no details source given, the controller makes its own SystemPortDetails and hands its
    // raw pointer to the sessions. m_ownPortDetails keeps that object alive for the controller's
    // lifetime.
    if (!details) {
        m_ownPortDetails = std::make_unique<SystemPortDetails>();
        details = m_ownPortDetails.get();
    }
    m_services.details = details;
    m_dudes.reserve(16);
    m_recentDudes.reserve(16);
    // The recent file list is loaded before any menu exists, so the first Open Recent menu already
    // shows the stored files.
    m_recentFiles.load();
    createActions();
    // The last window closing is a quit request like File ▸ Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // A quit is requested only when no session remains in m_dudes. requestQuit then decides
    // whether it must first wait for a closed session's run to end.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (m_dudes.isEmpty())
            requestQuit();
    });
    // The monitor starts in the constructor, so hot-plug events can arrive before awakeFromNib
    // builds the window. portsChanged checks m_ui for that reason.
    startNotification();
}

// Deletes the open sessions, then any closed ones not yet destroyed. A QPointer in m_closing reads
// null once its session is gone, and deleting null does nothing.
ApplicationDelegate::~ApplicationDelegate()
{
    for (Dode *dode : std::as_const(m_dudes))
        delete dode;
    for (const QPointer<Dode> &dode : std::as_const(m_closing))
        delete dode.data();
}

void ApplicationDelegate::createActions()
{
    // Each action is parented to the controller, and its triggered signal goes to a member slot.
    // The same action objects are then added to every menu bar.
    auto action = [this](const QString &text, const QKeySequence &shortcut, auto slot) {
        auto *a = new QAction(text, this);
        a->setShortcut(shortcut);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    m_newAction = action(tr("&New"), QKeySequence::New, &ApplicationDelegate::newSession);
    m_openAction = action(tr("&Open…"), QKeySequence::Open, &ApplicationDelegate::open);
    m_saveAction = action(tr("&Save"), QKeySequence::Save, &ApplicationDelegate::save);
    m_saveAsAction = action(tr("Save &As…"), QKeySequence::SaveAs, &ApplicationDelegate::saveAs);
    // Close has no member slot: it closes whichever top-level window is active when triggered, and
    // does nothing when no window is active.
    m_closeAction = new QAction(tr("&Close"), this);
    m_closeAction->setShortcut(QKeySequence::Close);
    connect(m_closeAction, &QAction::triggered, this, [] {
        if (QWidget *window = QApplication::activeWindow())
            window->close();
    });
    m_quitAction = action(tr("&Quit"), QKeySequence::Quit, &ApplicationDelegate::requestQuit);
    m_portListAction = action(tr("&Port List"),
                              QKeySequence(),
                              &ApplicationDelegate::openSerialPortView);
    // Brings the main window forward. This relies on awakeFromNib having created it.
    m_showMainAction = new QAction(tr("&Flashkit"), this);
    connect(m_showMainAction, &QAction::triggered, this, [this] {
        m_mainWindow->show();
        m_mainWindow->raise();
        m_mainWindow->activateWindow();
    });
}

// Called for each menu bar, directly here for the main window and through SessionHost for others.
// Each bar gets the shared actions and its own Open Recent submenu, which is rebuilt from
// m_recentFiles each time it is about to show.
void ApplicationDelegate::installMenus(QMenuBar *menuBar)
{
    QMenu *file = menuBar->addMenu(tr("&File"));
    file->addAction(m_newAction);
    file->addAction(m_openAction);
    QMenu *recent = file->addMenu(tr("Open &Recent"));
    connect(recent, &QMenu::aboutToShow, this, [this, recent] { menuNeedsUpdate(recent); });
    // Only the first Open Recent submenu made is remembered; later calls leave m_recentMenu as it
    // is.
    if (!m_recentMenu)
        m_recentMenu = recent;
    file->addSeparator();
    file->addAction(m_saveAction);
    file->addAction(m_saveAsAction);
    file->addSeparator();
    file->addAction(m_closeAction);
    file->addAction(m_quitAction);
    QMenu *window = menuBar->addMenu(tr("&Window"));
    window->addAction(m_portListAction);
    window->addAction(m_showMainAction);
}

// Builds the main window from the designer form. It must run before openSerialPortView,
// useCrossPack or the Flashkit window action, which all use m_mainWindow or m_ui.
void ApplicationDelegate::awakeFromNib()
{
    m_mainWindow = std::make_unique<QMainWindow>();
    m_ui = std::make_unique<Ui::MainWindow>();
    m_ui->setupUi(m_mainWindow.get());
    installMenus(m_mainWindow->menuBar());

    // From here on packageText reads this field, so an edit reaches every session made later, and
    // the quit stores whatever text the field holds.
    m_ui->package->setText(PackagePath::stored());
    connect(m_ui->useCrossPackButton,
            &QPushButton::clicked,
            this,
            &ApplicationDelegate::useCrossPack);

    // The stored extra-port patterns are a string list, shown one pattern per line.
    m_ui->extraPorts->setPlainText(QSettings()
                                           .value(AppSettings::extraSerialPorts)
                                           .toStringList()
                                           .join(QLatin1Char('\n')));
    // On every edit, each line is trimmed and blank lines are dropped; for example the text "  abc
    // \n\n" stores ["abc"]. The monitor then reloads the patterns at once.
    connect(m_ui->extraPorts, &QPlainTextEdit::textChanged, this, [this] {
        QStringList patterns;
        for (const QString &line : m_ui->extraPorts->toPlainText().split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                patterns.append(line.trimmed());
        }
        QSettings().setValue(AppSettings::extraSerialPorts, patterns);
        m_portMonitor.reloadPatterns();
    });

    // After the startup delay an untitled session is made, unless a file was opened in the
    // meantime.
    QTimer::singleShot(Timings::startupDelayMilliseconds, this, &ApplicationDelegate::openSession);
}

void ApplicationDelegate::openSession()
{
    // m_openedFromFile is a once-only guard: openPath sets it when a file opens, and it is set
    // here too, so a second call makes no further session.
    if (m_openedFromFile)
        return;
    m_openedFromFile = true;
    newSession();
}

QString ApplicationDelegate::packageText() const
{
    // Before awakeFromNib there is no form, so the stored package path is used instead.
    return m_ui ? m_ui->package->text() : PackagePath::stored();
}

Dode *ApplicationDelegate::newSession()
{
    const QString package = packageText();
    // Numbers start at 1, grow with every call and are never reused: the first call gives
    // "Untitled 1", the next "Untitled 2", even if the first was closed. A call whose session
    // fails still uses up its number.
    const int number = m_uniqueCount++;
    Dode *dode = Dode::initWithUntitled(QStringLiteral("Untitled %1").arg(number),
                                        nullptr,
                                        package,
                                        m_services);
    // A null session from initWithUntitled is not tracked, and the caller gets null.
    if (dode)
        m_dudes.append(dode);
    return dode;
}

Dode *ApplicationDelegate::openPath(const QString &path)
{
    QString reason;
    std::optional<SessionDocument> document = SessionDocument::open(path, &reason);
    // On a read failure the user sees an alert and the caller gets null; the reason from
    // SessionDocument::open appears only in the alert's details.
    if (!document) {
        // The alert's own texts stay general; the details say what exactly was wrong.
        m_services.dialogs->alertWithDetails(
                QStringLiteral("Could not find file."),
                QStringLiteral("\nFile may have moved or have been deleted, or of the wrong "
                               "type.\n"),
                QStringLiteral("%1\n%2").arg(path, reason));
        return nullptr;
    }
    Dode *dode = Dode::initWithDocument(std::move(*document), packageText(), m_services);
    // A session that opened sets m_openedFromFile, so the delayed startup session is not made.
    if (dode) {
        m_openedFromFile = true;
        m_dudes.append(dode);
        m_recentFiles.opened(dode->filename()); // made absolute when the file was read
    }
    return dode;
}

void ApplicationDelegate::open()
{
    Dialogs::OpenOptions options;
    // If the chooser is cancelled there is no path, and nothing opens.
    if (const std::optional<QString> path = m_services.dialogs->chooseOpenPath(options))
        openPath(*path);
}

bool ApplicationDelegate::applicationOpenFile(const QString &path)
{
    // Always returns true, even when openPath failed and showed an alert.
    openPath(path);
    return true;
}

void ApplicationDelegate::openHandedOver(const QStringList &paths)
{
    // With no paths, a fresh untitled session is the candidate for the front window.
    Dode *front = paths.isEmpty() ? newSession() : nullptr;
    if (front)
        qCInfo(lcInstance) << "made the window" << front->window()->windowTitle();
    for (const QString &path : paths) {
        const qsizetype before = m_dudes.size();
        applicationOpenFile(path);
        // A session made now is the last one, whatever became active meanwhile.
        if (m_dudes.size() > before) {
            front = m_dudes.constLast();
            qCInfo(lcInstance) << "opened" << path << "in the window"
                               << front->window()->windowTitle();
        }
    }
    // If no session was made, because every open failed or newSession returned null, the active
    // session is brought forward. Failing that, the main window is.
    if (!front)
        front = m_activeDode;
    if (front) {
        front->activate();
        return;
    }
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void ApplicationDelegate::openSerialPortView()
{
    m_mainWindow->show();
    m_mainWindow->raise();
    QStringList names;
    QStringList paths;
    // names and paths are parallel lists filled by findPorts, with up to maxPorts entries; count
    // bounds both loops. The view is appended to, not replaced: first every port name, then one
    // description per port.
    const int count = findPorts(*m_services.registry, &names, &paths, maxPorts);
    QPlainTextEdit *view = m_ui->serialPortView;
    for (int i = 0; i < count; ++i) {
        // Moving the cursor to the end before each insert puts the text after the existing
        // contents, even if the user clicked elsewhere in the view.
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(names.at(i) + QLatin1Char('\n'));
    }
    // Then what is behind each port.
    for (int i = 0; i < count; ++i) {
        const SerialPort port{names.at(i), paths.at(i)};
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(describePort(port, m_services.details->details(port.path))
                              + QLatin1Char('\n'));
    }
}

void ApplicationDelegate::useCrossPack()
{
    m_ui->package->setText(PackagePath::detected());
}

void ApplicationDelegate::save()
{
    // Saves only the session last reported active; with no active session, nothing happens.
    if (m_activeDode)
        m_activeDode->saveDode();
}

void ApplicationDelegate::saveAs()
{
    if (m_activeDode)
        m_activeDode->saveDodeAs();
}

void ApplicationDelegate::dodeBecameActive(Dode *dode)
{
    // Removing and re-appending keeps m_recentDudes ordered from least to most recently active,
    // with no duplicates.
    m_activeDode = dode;
    m_recentDudes.removeAll(dode);
    m_recentDudes.append(dode);
}

void ApplicationDelegate::dodeClosing(Dode *dode)
{
    // The session leaves both lists at once, so no later port event or quit question reaches it.
    m_dudes.removeAll(dode);
    m_recentDudes.removeAll(dode);
    // Destroyed later, once its window has closed and any run of it has ended; never here,
    // inside the session's own close handler.
    m_closing.removeAll(nullptr);
    m_closing.append(dode);
    // With zero delay and the session as context, releaseWhenIdle runs after the close handler has
    // returned. It does not run at all if the session is destroyed first.
    QTimer::singleShot(0, dode, &Dode::releaseWhenIdle);
    // A quit that waits for closed sessions' runs goes on once one of them is gone.
    connect(
            dode,
            &QObject::destroyed,
            this,
            [this] {
                if (m_quitWhenIdle)
                    requestQuit();
            },
            Qt::QueuedConnection);
    // The next active session is the most recently active one still open. With none left, there is
    // no active session.
    if (m_recentDudes.isEmpty()) {
        m_activeDode = nullptr;
        return;
    }
    m_activeDode = m_recentDudes.constLast();
    m_activeDode->activate();
}

// Open sessions are checked first, then closed ones still running. The function returns true after
// exactly one alert, for the first running session it finds.
bool ApplicationDelegate::refuseQuitWhileRunning()
{
    // Quitting would kill avrdude in the middle of writing the chip.
    for (Dode *dode : std::as_const(m_dudes)) {
        if (dode->isRunning()) {
            m_services.dialogs->alert(
                    tr("“%1” is still running avrdude.").arg(dode->filename()),
                    tr("Quitting now would stop avrdude in the middle of its work on the chip. "
                       "Wait until the run has ended, or stop it with Abort in that session's "
                       "window, then quit again."));
            return true;
        }
    }
    if (const Dode *dode = runningClosedSession()) {
        m_services.dialogs->alert(
                tr("The closed session “%1” is still running avrdude.").arg(dode->filename()),
                tr("Quitting now would stop avrdude in the middle of its work on the chip. "
                   "Wait until the run has ended, then quit again."));
        return true;
    }
    return false;
}

bool ApplicationDelegate::applicationShouldTerminate()
{
    if (refuseQuitWhileRunning())
        return false;
    // Every session is asked before any of them writes, so that "Cancel" in one leaves every
    // file as it was.
    std::vector<std::pair<Dode *, Dode::EndDecision>> decisions;
    for (Dode *dode : std::as_const(m_dudes)) {
        std::optional<Dode::EndDecision> decision = dode->askToEnd();
        // A null decision means the user cancelled in that session. Nothing has been written yet,
        // so returning false leaves every file as it was.
        if (!decision)
            return false;
        decisions.emplace_back(dode, std::move(*decision));
    }
    for (const auto &[dode, decision] : decisions) {
        // If one session fails to end, the quit stops. Sessions earlier in the list have already
        // ended by then.
        if (!dode->end(decision))
            return false;
    }
    // Sessions are marked ended only after all of them have ended successfully. Then the recent
    // files and package path are stored and hot-plug notification stops.
    for (Dode *dode : std::as_const(m_dudes))
        dode->markEnded();
    updateRecentMenu();
    QSettings().setValue(AppSettings::developmentPackage, packageText());
    stopNotification();
    return true;
}

Dode *ApplicationDelegate::runningClosedSession() const
{
    // Entries that read null (already destroyed) are skipped.
    for (const QPointer<Dode> &dode : m_closing) {
        if (dode && dode->isRunning())
            return dode;
    }
    return nullptr;
}

void ApplicationDelegate::requestQuit()
{
    // Every window is gone but a closed session still runs: quit once it has ended (it is
    // destroyed then).
    m_quitWhenIdle = m_dudes.isEmpty() && runningClosedSession();
    // For example, the last window closes while a closed session still runs: the flag is set and
    // the call returns. When that session is destroyed, the queued handler from dodeClosing calls
    // requestQuit again, which recomputes the flag and, with nothing left running, asks to
    // terminate.
    if (m_quitWhenIdle)
        return;
    // exit, not quit: quit would close every window one by one, and each would ask again.
    if (applicationShouldTerminate())
        QCoreApplication::exit(0);
}

// --- recent files --------------------------------------------------------------------------

void ApplicationDelegate::addToRecentFiles(const QString &path)
{
    // Adds the path to the recent list; only updateRecentMenu writes the list to storage.
    m_recentFiles.add(path);
}

void ApplicationDelegate::updateRecentMenu()
{
    // Only stores the list; each submenu rebuilds itself when shown.
    m_recentFiles.store();
}

void ApplicationDelegate::recentFile(const QString &path)
{
    openPath(path);
}

void ApplicationDelegate::clearRecentMenu()
{
    m_recentFiles.clear();
}

void ApplicationDelegate::menuNeedsUpdate(QMenu *menu)
{
    // Rebuilt each time the submenu is about to show. With no recent files it stays empty, without
    // even the Clear Menu item.
    menu->clear();
    if (m_recentFiles.files().isEmpty())
        return;
    for (const QString &path : m_recentFiles.files()) {
        QAction *item = menu->addAction(path);
        // Queued: opening may show an alert, which should not run inside the menu's own loop.
        connect(item, &QAction::triggered, this, [this, path] {
            QTimer::singleShot(0, this, [this, path] { recentFile(path); });
        });
    }
    menu->addSeparator();
    QAction *clear = menu->addAction(tr("Clear Menu"));
    connect(clear, &QAction::triggered, this, &ApplicationDelegate::clearRecentMenu);
}

// --- port hot-plug -------------------------------------------------------------------------

void ApplicationDelegate::startNotification()
{
    // UniqueConnection keeps a second startNotification call from delivering each event twice.
    connect(&m_portMonitor,
            &PortMonitor::portsChanged,
            this,
            &ApplicationDelegate::portsChanged,
            Qt::UniqueConnection);
    m_portMonitor.start();
}

void ApplicationDelegate::stopNotification()
{
    m_portMonitor.stop();
}

void ApplicationDelegate::portsChanged(const PortChange &change)
{
    // Each session finishes, alerts included, before the next is told.
    // A session closed meanwhile is not told. Every session takes the monitor's enumeration
    // of this event; a change during an alert comes as the next event.
    const QList<SerialPort> ports = m_portMonitor.ports();
    // The loop runs over a copy, so a session that closes during another's handling, and so edits
    // m_dudes, does not disturb it.
    const QList<Dode *> dudes = m_dudes;
    for (Dode *dode : dudes) {
        if (m_dudes.contains(dode))
            dode->serialPortsChanged(!change.added.isEmpty(), ports);
    }
    // Before awakeFromNib there is no port list to log to.
    if (!m_ui)
        return;
    QPlainTextEdit *view = m_ui->serialPortView;
    const auto block = [view](const QString &kind, const QString &name) {
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(QStringLiteral("--------------\n") + kind + name
                              + QStringLiteral("\n--------------\n"));
    };
    // Added ports are logged before removed ones, each in its own dashed block.
    for (const QString &name : change.added)
        block(QStringLiteral("Added : "), name);
    for (const QString &name : change.removed)
        block(QStringLiteral("Removed : "), name);
}
