/*
 * Builds one session: its window from the form, the helpers that tie the window's controls to the
 * session document (port menus, settings form, file choosers, saver, terminal, console, board, USB
 * programmers), then the run machinery (runner, feedback, runs, fuse view, image bars, run
 * controls) and last the closer that guards the window. The order is load-bearing: loadLayout must
 * make the console, port menus, terminal and board before createRuns hands them on, and the closer
 * needs both halves. Helpers' news goes through boardFollowed to the console and the status line,
 * held back until the status line exists. Once asked to release, the controller deletes itself
 * when no run is going, either at once or from the runner's idle callback.
 */
#include "sessioncontroller.h"
#include "ui_sessionwindow.h"

#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "session/console.h"
#include "session/consolerunnerclient.h"
#include "session/eventlooppause.h"
#include "session/fusewindow.h"
#include "session/porthandoff.h"
#include "session/runfeedbackview.h"
#include "session/sessionboard.h"
#include "session/sessioncloser.h"
#include "session/sessioncontrols.h"
#include "session/sessionfilechoosers.h"
#include "session/sessionimagebars.h"
#include "session/sessionportmenus.h"
#include "session/sessionruncontrols.h"
#include "session/sessionruns.h"
#include "session/sessionsettingsform.h"
#include "session/sessionterminal.h"
#include "session/sessionusbprogrammers.h"
#include "session/tabfirstshow.h"
#include "terminal/terminal.h"
#include "tool/packagepath.h"
#include "tool/runner.h"

#include <QComboBox>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>

// The document is made with the flag true, unlike createNamed's false, and the dictionary pointer
// is passed on exactly as the caller gave it.
SessionController *SessionController::createUntitled(const QString &name,
                                                     const QVariantMap *dictionary,
                                                     const QString &package,
                                                     const SessionServices &services)
{
    return new SessionController(SessionDocument(name, true, dictionary), package, services);
}

// Passes the address of the caller's map with the flag false; otherwise the same path as
// createUntitled.
SessionController *SessionController::createNamed(const QString &name,
                                                  const QVariantMap &dictionary,
                                                  const QString &package,
                                                  const SessionServices &services)
{
    return new SessionController(SessionDocument(name, false, &dictionary), package, services);
}

// The document is moved in, so the caller's copy is left moved-from.
SessionController *SessionController::createFromDocument(SessionDocument document,
                                                         const QString &package,
                                                         const SessionServices &services)
{
    return new SessionController(std::move(document), package, services);
}

SessionController::SessionController(SessionDocument document,
                                     const QString &package,
                                     const SessionServices &services)
    : m_document(std::move(document))
    , m_packagePath(package)
    , m_services(services)
{
    // Makes the window, the console and every helper that createRuns and the closer are handed
    // below.
    loadLayout();
    // The run machinery comes into being only once the layout is there.
    createRuns();
    // Built last because it takes the window, saver, terminal, runs and feedback, all made by the
    // two calls above.
    m_closer = std::make_unique<SessionCloser>(SessionCloser::Parts{this,
                                                                    m_services.host,
                                                                    m_window.get(),
                                                                    m_saver.get(),
                                                                    m_sessionTerminal.get(),
                                                                    m_runs.get(),
                                                                    m_feedback.get()});
    m_window->setWindowTitle(m_document.filename());
    // Shows, raises and activates the window before any notice is put on it.
    activate();
    // A message said during loadLayout, before the feedback view existed, was kept by
    // boardFollowed and is shown now.
    if (!m_noticeAtOpen.isEmpty())
        m_feedback->showNotice(m_noticeAtOpen);
}

SessionController::~SessionController()
{
    // The runner client was handed to the runner as well; when one was made it is detached here,
    // before the members it was built on are destroyed.
    if (m_runnerClient)
        m_runnerClient->detach();
}

void SessionController::loadLayout()
{
    m_window = std::make_unique<QMainWindow>();
    m_ui = std::make_unique<Ui::SessionWindow>();
    m_ui->setupUi(m_window.get());
    // The tabs not shown at open are finished when first shown.
    TabFirstShow::install(m_ui->tabMenu);
    // These four menus size themselves to their entries as entries come and go.
    for (QComboBox *menu :
         {m_ui->programmerMenu, m_ui->partNumberMenu, m_ui->serialPortMenu, m_ui->terminalPortMenu})
        SessionControls::followEntriesWidth(menu);
    // Every helper's news reaches the console and status line through one path.
    const auto say = [this](const QString &message) {
        boardFollowed(message);
    };
    m_portMenus = std::make_unique<SessionPortMenus>(
            SessionPortMenus::Parts{m_ui->serialPortMenu,
                                    m_ui->terminalPortMenu,
                                    &m_document,
                                    m_services.dialogs,
                                    m_services.registry,
                                    m_services.details,
                                    say,
                                    m_services.portMonitor});
    m_settingsForm = std::make_unique<SessionSettingsForm>(m_ui.get(), m_document, *m_portMenus);
    m_fileChoosers = std::make_unique<SessionFileChoosers>(m_ui.get(),
                                                           m_document,
                                                           *m_services.dialogs);
    // Handed to the saver so that the settings form can collect its fields into the document on
    // the saver's request.
    const auto collect = [this] {
        m_settingsForm->collectSettings();
    };
    // The terminal window is reached through a lambda because m_sessionTerminal is only made
    // further down; the lambda reads it when called.
    m_saver = std::make_unique<SessionSaver>(
            SessionSaver::Parts{&m_document,
                                m_services.dialogs,
                                m_services.host,
                                m_window.get(),
                                [this] { return m_sessionTerminal->builtWindow(); },
                                collect});
    const SessionTerminal::Controls terminalControls{m_window.get(),
                                                     m_ui->tabMenu,
                                                     m_ui->terminalPortMenu,
                                                     m_settingsForm->lineMenus(),
                                                     m_ui->crlf,
                                                     m_ui->openTerminalButton,
                                                     m_ui->closeMessage};
    m_sessionTerminal = std::make_unique<SessionTerminal>(terminalControls,
                                                          m_portMenus->table(),
                                                          *m_services.dialogs);
    // The settings form is told of the terminal only now, since the terminal needs the form's line
    // menus to be made.
    m_settingsForm->setTerminal(m_sessionTerminal.get());
    m_console = std::make_unique<Console>(m_ui->textView);
    // The tool path is a lambda so each use reads the package path current at that moment.
    m_board = SessionBoard::forWindow(
            m_ui.get(),
            m_services.dialogs,
            &m_document.dictionary(),
            [this] { return PackagePath::toolPath(m_packagePath); },
            [this](const QString &text) { boardFollowed(text); });
    m_settingsForm->setBoard(m_board.get());
    m_usbProgrammers = std::make_unique<SessionUsbProgrammers>(
            SessionUsbProgrammers::Parts{m_ui->programmerMenu,
                                         m_ui->partNumberMenu,
                                         m_ui->usbProgrammerMenu,
                                         m_ui->usbProgrammerLabel,
                                         m_ui->usbProgrammerNote,
                                         m_ui->portTab,
                                         &m_document.dictionary(),
                                         [this] {
                                             return PackagePath::toolPath(m_packagePath);
                                         }});
    // When the board adds avrdude's rows to the menus, the USB programmer list is refreshed from
    // them.
    connect(m_board.get(),
            &SessionBoard::catalogueAdded,
            m_usbProgrammers.get(),
            &SessionUsbProgrammers::refresh);
    // A session without a host gets no application menus.
    if (m_services.host)
        m_services.host->installMenus(m_window->menuBar());
    // Settings are shown and the frame restored before the controls' handlers are connected.
    setUpAfterLoad();
    connectControls();
}

void SessionController::setUpAfterLoad()
{
    // Fills the form from the document first; the size clamp and frame restore below work on the
    // filled window.
    m_settingsForm->showSettings();
    // Without a saved frame the window takes the form's size, which may be more than a small
    // screen (or a large scale factor) leaves.
    if (const QScreen *screen = m_window->screen())
        m_window->resize(m_window->size().boundedTo(screen->availableGeometry().size()));
    // A saved frame, when the dictionary holds one, replaces the clamped size.
    SessionControls::restoreFrame(m_window.get(),
                                  m_document.dictionary(),
                                  SessionKeys::windowFrame);
    // The terminal window takes its frame when it is made.
    m_sessionTerminal->restoreFrame(m_document.dictionary());

    m_settingsForm->showLineSummary();
}

void SessionController::connectControls()
{
    // Any change to the line settings redraws the line summary.
    for (QComboBox *menu : {m_ui->baudMenu, m_ui->parityMenu, m_ui->bitsMenu, m_ui->stopbitsMenu})
        connect(menu, &QComboBox::activated, this, [this] { m_settingsForm->showLineSummary(); });

    // The lambdas capture the choosers by raw pointer; they live as long as this controller, which
    // is the connections' context.
    SessionFileChoosers *choosers = m_fileChoosers.get();
    connect(m_ui->browseHexButton, &QPushButton::clicked, this, [choosers] {
        choosers->browseForHexFile();
    });
    connect(m_ui->browseEepromButton, &QPushButton::clicked, this, [choosers] {
        choosers->browseForEepromFile();
    });
    connect(m_ui->browseFolderButton, &QPushButton::clicked, this, [choosers] {
        choosers->browseForDownloadFolder();
    });
    connect(m_ui->clearButton, &QPushButton::clicked, m_console.get(), &Console::clear);

    // What the user types is what a run uses.
    m_settingsForm->storeEdits(this);

    // The chosen index is handed on with the board-memory key for that menu, the programming port
    // or the terminal port.
    connect(m_ui->serialPortMenu, &QComboBox::activated, this, [this](int index) {
        m_portMenus->portChosen(m_ui->serialPortMenu, BoardMemory::avrPort(), index);
    });
    connect(m_ui->terminalPortMenu, &QComboBox::activated, this, [this](int index) {
        m_portMenus->portChosen(m_ui->terminalPortMenu, BoardMemory::terminalPort(), index);
    });
}

void SessionController::createRuns()
{
    // Needs m_console and the abort button, both made in loadLayout.
    m_runnerClient = ConsoleRunnerClient::create(m_console.get(),
                                                 m_ui->abortButton,
                                                 m_services.dialogs);
    m_runner = std::make_unique<Runner>(m_runnerClient);
    // The idle callback is queued onto the application object, and the QPointer lets it find out
    // there whether the controller has already been deleted.
    QPointer<SessionController> self(this);
    m_runner->setIdleCallback([self] {
        QMetaObject::invokeMethod(
                qApp,
                [self] {
                    // Deletes only when release was asked for and no run has started in between
                    // the idle report and this queued call.
                    if (self && self->m_releaseWhenIdle && !self->m_runs->isRunning())
                        self->deleteLater();
                },
                Qt::QueuedConnection);
    });
    m_feedback = std::make_unique<RunFeedbackView>(
            RunFeedbackView::Widgets{m_ui->runProgress,
                                     m_ui->runStatus,
                                     m_ui->summaryStrip,
                                     m_ui->cancelSearchButton});
    // The runner client reports run progress to the feedback view.
    m_runnerClient->setObserver(m_feedback.get());
    // The run dictionary and tool path are lambdas, so each run takes the document and package
    // path as they are when it starts.
    m_runs = std::make_unique<SessionRuns>(SessionRuns::Parts{
            m_runner.get(),
            m_feedback.get(),
            m_portMenus.get(),
            m_sessionTerminal.get(),
            m_services.dialogs,
            m_services.registry,
            m_ui->programmerMenu,
            m_ui->partNumberMenu,
            m_ui->serialPortMenu,
            m_ui->touchBox,
            [this] { return m_document.runDictionary(); },
            [this] { return PackagePath::toolPath(m_packagePath); },
    });
    m_board->setRuns(m_runs.get());
    m_board->setRuns(m_runs.get());
    // The "(Dynamic)" port search pauses through the application's shared event gate.
    m_feedback->portSearchPause().setEventGate(m_services.portGate);
    // The named fuse view, made when its button is first pressed.
    FuseWindow::attach(m_ui->fuseBitsButton,
                       m_window.get(),
                       {m_ui->partNumberMenu,
                        {m_ui->fuseField, m_ui->lFuseField, m_ui->hFuseField, m_ui->eFuseField},
                        m_ui->lockField,
                        m_runs.get()});

    // The bars under the image fields, and the console line on how the images fit.
    m_imageBars = SessionImageBars::forWindow(
            m_ui.get(), [this] { return PackagePath::toolPath(m_packagePath); }, m_runs.get());
    // Notes from runs appear in the console as plain text.
    connect(m_runs.get(), &SessionRuns::runNote, m_console.get(), &Console::appendPlain);

    m_runControls = std::make_unique<SessionRunControls>(
            SessionRunControls::Parts{m_ui.get(),
                                      m_window.get(),
                                      m_runs.get(),
                                      m_feedback.get(),
                                      m_sessionTerminal.get()});
}

PortHandOff &SessionController::portHandOff() const
{
    // The port hand-off is owned by the runs, so this forwards to them.
    return m_runs->handOff();
}

Terminal *SessionController::terminal() const
{
    return m_sessionTerminal->view();
}

QMainWindow *SessionController::terminalWindow() const
{
    return m_sessionTerminal->window();
}

// --- the session's end -------------------------------------------------------------------------

void SessionController::releaseWhenIdle()
{
    // With a run going, the runner's idle callback does the delete once the run has finished.
    m_releaseWhenIdle = true;
    if (!m_runs->isRunning())
        deleteLater();
}

// --- the window ----------------------------------------------------------------------------

void SessionController::activate()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

// --- ports ---------------------------------------------------------------------------------

void SessionController::boardFollowed(const QString &message)
{
    // The console gets the message as its own line; the status line gets it bare.
    m_console->appendPlain(message + QLatin1Char('\n'));
    // The status line comes into being after the settings are shown at open.
    if (m_feedback)
        m_feedback->showNotice(message);
    else
        m_noticeAtOpen = message;
}

// The added flag is not used; the rebuild works from the port list alone.
void SessionController::serialPortsChanged(bool /*added*/, const QList<SerialPort> &ports)
{
    // The enumeration the event was found with is fresh; taking it rather than enumerating
    // once per session keeps the rebuild of many open sessions quick.
    const SessionPortMenus::Vanished vanished = m_portMenus->rebuild(ports);
    // The hand-off sees the new port list before identity following and the lost-port alert, which
    // both ask it about the board.
    portHandOff().portsChanged(m_portMenus->currentPorts());
    // While the board is reset its bootloader comes and goes, perhaps with the board's identity.
    if (!portHandOff().boardIsAway())
        m_portMenus->followBoardIdentity();
    // A port that vanished is no loss when the board was followed to its new name, or when it
    // vanished because the board was reset.
    m_portMenus->alertLost(vanished, [this](const QString &gone) {
        // Ports the hand-off expects to vanish, such as during a reset, raise no alert.
        return portHandOff().expectsToVanish(gone);
    });
}
