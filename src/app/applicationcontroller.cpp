#include "applicationcontroller.h"
#include "ui_mainwindow.h"

#include "app/instancechannel.h"

#include "model/sessiondocument.h"
#include "platform/constants.h"
#include "platform/dialogs.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/portdetails.h"
#include "session/sessioncontroller.h"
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

ApplicationController::ApplicationController(Dialogs *dialogs,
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
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
        if (m_sessions.isEmpty())
            requestQuit();
    });
    startPortMonitoring();
}

ApplicationController::~ApplicationController()
{
    for (SessionController *controller : std::as_const(m_sessions))
        delete controller;
    for (const QPointer<SessionController> &controller : std::as_const(m_closing))
        delete controller.data();
}

void ApplicationController::createActions()
{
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
    connect(m_closeAction, &QAction::triggered, this, [] {
        if (QWidget *window = QApplication::activeWindow())
            window->close();
    });
    m_quitAction = action(tr("&Quit"), QKeySequence::Quit, &ApplicationController::requestQuit);
    m_portListAction = action(tr("&Port List"),
                              QKeySequence(),
                              &ApplicationController::showPortList);
    m_showMainAction = new QAction(tr("&Flashkit"), this);
    connect(m_showMainAction, &QAction::triggered, this, [this] {
        m_mainWindow->show();
        m_mainWindow->raise();
        m_mainWindow->activateWindow();
    });
}

void ApplicationController::installMenus(QMenuBar *menuBar)
{
    QMenu *file = menuBar->addMenu(tr("&File"));
    file->addAction(m_newAction);
    file->addAction(m_openAction);
    QMenu *recent = file->addMenu(tr("Open &Recent"));
    connect(recent, &QMenu::aboutToShow, this, [this, recent] { fillRecentMenu(recent); });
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

void ApplicationController::setUpAfterLoad()
{
    m_mainWindow = std::make_unique<QMainWindow>();
    m_ui = std::make_unique<Ui::MainWindow>();
    m_ui->setupUi(m_mainWindow.get());
    installMenus(m_mainWindow->menuBar());

    m_ui->package->setText(PackagePath::stored());
    connect(m_ui->useDetectedPackageButton,
            &QPushButton::clicked,
            this,
            &ApplicationController::useDetectedPackage);

    m_ui->extraPorts->setPlainText(QSettings()
                                           .value(AppSettings::extraSerialPorts)
                                           .toStringList()
                                           .join(QLatin1Char('\n')));
    connect(m_ui->extraPorts, &QPlainTextEdit::textChanged, this, [this] {
        QStringList patterns;
        for (const QString &line : m_ui->extraPorts->toPlainText().split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                patterns.append(line.trimmed());
        }
        QSettings().setValue(AppSettings::extraSerialPorts, patterns);
        m_portMonitor.reloadPatterns();
    });

    QTimer::singleShot(Timings::startupDelayMilliseconds,
                       this,
                       &ApplicationController::openSession);
}

void ApplicationController::openSession()
{
    if (m_openedFromFile)
        return;
    m_openedFromFile = true;
    newSession();
}

QString ApplicationController::packageText() const
{
    return m_ui ? m_ui->package->text() : PackagePath::stored();
}

SessionController *ApplicationController::newSession()
{
    const QString package = packageText();
    const int number = m_uniqueCount++;
    SessionController *controller
            = SessionController::createUntitled(QStringLiteral("Untitled %1").arg(number),
                                                nullptr,
                                                package,
                                                m_services);
    if (controller)
        m_sessions.append(controller);
    return controller;
}

SessionController *ApplicationController::openPath(const QString &path)
{
    QString reason;
    std::optional<SessionDocument> document = SessionDocument::open(path, &reason);
    if (!document) {
        // The alert's own texts stay general; the details say what exactly was wrong.
        m_services.dialogs->alertWithDetails(
                QStringLiteral("Could not find file."),
                QStringLiteral("\nFile may have moved or have been deleted, or of the wrong "
                               "type.\n"),
                QStringLiteral("%1\n%2").arg(path, reason));
        return nullptr;
    }
    SessionController *controller = SessionController::createFromDocument(std::move(*document),
                                                                          packageText(),
                                                                          m_services);
    if (controller) {
        m_openedFromFile = true;
        m_sessions.append(controller);
        m_recentFiles.opened(controller->filename()); // made absolute when the file was read
    }
    return controller;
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
    return true;
}

void ApplicationController::openHandedOver(const QStringList &paths)
{
    SessionController *front = paths.isEmpty() ? newSession() : nullptr;
    if (front)
        qCInfo(lcInstance) << "made the window" << front->window()->windowTitle();
    for (const QString &path : paths) {
        const qsizetype before = m_sessions.size();
        openFile(path);
        // A session made now is the last one, whatever became active meanwhile.
        if (m_sessions.size() > before) {
            front = m_sessions.constLast();
            qCInfo(lcInstance) << "opened" << path << "in the window"
                               << front->window()->windowTitle();
        }
    }
    if (!front)
        front = m_activeSession;
    if (front) {
        front->activate();
        return;
    }
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void ApplicationController::showPortList()
{
    m_mainWindow->show();
    m_mainWindow->raise();
    QStringList names;
    QStringList paths;
    const int count = findPorts(*m_services.registry, &names, &paths, maxPorts);
    QPlainTextEdit *view = m_ui->serialPortView;
    for (int i = 0; i < count; ++i) {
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

void ApplicationController::useDetectedPackage()
{
    m_ui->package->setText(PackagePath::detected());
}

void ApplicationController::save()
{
    if (m_activeSession)
        m_activeSession->saveOrAskWhere();
}

void ApplicationController::saveAs()
{
    if (m_activeSession)
        m_activeSession->saveAs();
}

void ApplicationController::sessionActivated(SessionController *controller)
{
    m_activeSession = controller;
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
    QTimer::singleShot(0, controller, &SessionController::releaseWhenIdle);
    // A quit that waits for closed sessions' runs goes on once one of them is gone.
    connect(
            controller,
            &QObject::destroyed,
            this,
            [this] {
                if (m_quitWhenIdle)
                    requestQuit();
            },
            Qt::QueuedConnection);
    if (m_sessionsByActivation.isEmpty()) {
        m_activeSession = nullptr;
        return;
    }
    m_activeSession = m_sessionsByActivation.constLast();
    m_activeSession->activate();
}

bool ApplicationController::refuseQuitWhileRunning()
{
    // Quitting would kill avrdude in the middle of writing the chip.
    for (SessionController *controller : std::as_const(m_sessions)) {
        if (controller->isRunning()) {
            m_services.dialogs->alert(
                    tr("“%1” is still running avrdude.").arg(controller->filename()),
                    tr("Quitting now would stop avrdude in the middle of its work on the chip. "
                       "Wait until the run has ended, or stop it with Abort in that session's "
                       "window, then quit again."));
            return true;
        }
    }
    if (const SessionController *controller = runningClosedSession()) {
        m_services.dialogs->alert(
                tr("The closed session “%1” is still running avrdude.").arg(controller->filename()),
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
    std::vector<std::pair<SessionController *, SessionController::EndDecision>> decisions;
    for (SessionController *controller : std::as_const(m_sessions)) {
        std::optional<SessionController::EndDecision> decision = controller->askToEnd();
        if (!decision)
            return false;
        decisions.emplace_back(controller, std::move(*decision));
    }
    for (const auto &[controller, decision] : decisions) {
        if (!controller->end(decision))
            return false;
    }
    for (SessionController *controller : std::as_const(m_sessions))
        controller->markEnded();
    updateRecentMenu();
    QSettings().setValue(AppSettings::developmentPackage, packageText());
    stopPortMonitoring();
    return true;
}

SessionController *ApplicationController::runningClosedSession() const
{
    for (const QPointer<SessionController> &controller : m_closing) {
        if (controller && controller->isRunning())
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
    connect(clear, &QAction::triggered, this, &ApplicationController::clearRecentMenu);
}

// --- port hot-plug -------------------------------------------------------------------------

void ApplicationController::startPortMonitoring()
{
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
    const QList<SessionController *> sessions = m_sessions;
    for (SessionController *controller : sessions) {
        if (m_sessions.contains(controller))
            controller->serialPortsChanged(!change.added.isEmpty(), ports);
    }
    if (!m_ui)
        return;
    QPlainTextEdit *view = m_ui->serialPortView;
    const auto block = [view](const QString &kind, const QString &name) {
        view->moveCursor(QTextCursor::End);
        view->insertPlainText(QStringLiteral("--------------\n") + kind + name
                              + QStringLiteral("\n--------------\n"));
    };
    for (const QString &name : change.added)
        block(QStringLiteral("Added : "), name);
    for (const QString &name : change.removed)
        block(QStringLiteral("Removed : "), name);
}
