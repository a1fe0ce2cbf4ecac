#include "sessioncontroller.h"
#include "ui_sessionwindow.h"
#include "ui_terminalwindow.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "platform/popup.h"
#include "session/console.h"
#include "session/consolerunnerclient.h"
#include "session/controlbindings.h"
#include "session/eventlooppause.h"
#include "session/porthandoff.h"
#include "session/runfeedbackview.h"
#include "session/sessionboard.h"
#include "session/sessioncontrols.h"
#include "session/sessionruns.h"
#include "terminal/terminal.h"
#include "tool/operations.h"
#include "tool/packagepath.h"
#include "tool/runner.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QShortcut>
#include <QTimer>

namespace {

const QString programTab = QStringLiteral("Program");
const QString dumpTab = QStringLiteral("Dump");
const QString terminalTab = QStringLiteral("Terminal");

} // namespace

SessionController *SessionController::createUntitled(const QString &name,
                                                     const QVariantMap *dictionary,
                                                     const QString &package,
                                                     const SessionServices &services)
{
    return new SessionController(SessionDocument(name, true, dictionary), package, services);
}

SessionController *SessionController::createNamed(const QString &name,
                                                  const QVariantMap &dictionary,
                                                  const QString &package,
                                                  const SessionServices &services)
{
    return new SessionController(SessionDocument(name, false, &dictionary), package, services);
}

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
    loadLayout();

    // The run machinery comes into being only once the layout is there.
    m_runnerClient = ConsoleRunnerClient::create(m_console.get(),
                                                 m_ui->abortButton,
                                                 m_services.dialogs);
    m_runner = std::make_unique<Runner>(m_runnerClient);
    QPointer<SessionController> self(this);
    m_runner->setIdleCallback([self] {
        QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self && self->m_releaseWhenIdle && !self->isRunning())
                        self->deleteLater();
                },
                Qt::QueuedConnection);
    });
    connectRunFeedback();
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
    m_feedback->portSearchPause().setEventGate(m_services.portGate);
    connect(m_runs.get(), &SessionRuns::requestReturned, this, [this] {
        // The window was closed while the request waited in the "(Dynamic)" search.
        if (std::exchange(m_closeAfterPortWait, false))
            QTimer::singleShot(0, m_window.get(), &QWidget::close);
    });
    if (!m_noticeAtOpen.isEmpty())
        m_feedback->showNotice(m_noticeAtOpen);
}

void SessionController::connectRunFeedback()
{
    m_feedback = std::make_unique<RunFeedbackView>(
            RunFeedbackView::Widgets{m_ui->runProgress,
                                     m_ui->runStatus,
                                     m_ui->summaryStrip,
                                     m_ui->cancelSearchButton});
    m_runnerClient->setObserver(m_feedback.get());

    for (QComboBox *menu : {m_ui->programmerMenu, m_ui->partNumberMenu, m_ui->serialPortMenu})
        connect(menu, &QComboBox::currentIndexChanged, this, &SessionController::updateSummary);
    updateSummary();

    const QKeySequence uploadKey(Qt::CTRL | Qt::Key_U);
    auto *upload = new QShortcut(uploadKey, m_window.get());
    connect(upload, &QShortcut::activated, this, &SessionController::upload);
    RunFeedbackView::keepShortcut(m_window.get(), uploadKey);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_window.get());
    connect(escape, &QShortcut::activated, this, &SessionController::escapePressed);
    m_ui->uploadButton->setToolTip(m_ui->uploadButton->toolTip() + tr(" (Ctrl+U)"));
    m_ui->abortButton->setToolTip(m_ui->abortButton->toolTip() + tr(" (Esc)"));
}

void SessionController::updateSummary()
{
    m_feedback->updateSummary(m_ui->programmerMenu, m_ui->partNumberMenu, m_ui->serialPortMenu);
}

void SessionController::escapePressed()
{
    if (m_feedback->isWaitingForPort())
        m_feedback->cancelPortWait();
    else
        sendAbort();
}

void SessionController::setPortAccess(PortAccess access)
{
    m_runs->operations().setPortAccess(std::move(access));
}

PortHandOff &SessionController::portHandOff() const
{
    return m_runs->handOff();
}

SessionController::~SessionController()
{
    if (m_runnerClient)
        m_runnerClient->detach();
    if (m_window)
        m_window->removeEventFilter(this);
    if (m_terminalWindow)
        m_terminalWindow->removeEventFilter(this);
}

void SessionController::loadLayout()
{
    m_window = std::make_unique<QMainWindow>();
    m_ui = std::make_unique<Ui::SessionWindow>();
    m_ui->setupUi(m_window.get());
    m_terminalWindow = std::make_unique<QMainWindow>();
    m_terminalUi = std::make_unique<Ui::TerminalWindow>();
    m_terminalUi->setupUi(m_terminalWindow.get());
    const auto say = [this](const QString &message) {
        boardFollowed(message);
    };
    m_portMenus = std::make_unique<SessionPortMenus>(SessionPortMenus::Parts{m_ui->serialPortMenu,
                                                                             m_ui->terminalPortMenu,
                                                                             &m_document,
                                                                             m_services.dialogs,
                                                                             m_services.registry,
                                                                             m_services.details,
                                                                             say});
    const auto collect = [this] {
        collectSettings();
    };
    m_saver = std::make_unique<SessionSaver>(SessionSaver::Parts{&m_document,
                                                                 m_services.dialogs,
                                                                 m_services.host,
                                                                 m_window.get(),
                                                                 m_terminalWindow.get(),
                                                                 collect});
    const SessionTerminal::Controls terminalControls{m_window.get(),
                                                     m_ui->tabMenu,
                                                     m_ui->terminalPortMenu,
                                                     lineMenus(),
                                                     m_ui->crlf,
                                                     m_ui->openTerminalButton,
                                                     m_ui->closeMessage,
                                                     m_terminalWindow.get(),
                                                     m_terminalUi->terminal};
    m_sessionTerminal = std::make_unique<SessionTerminal>(terminalControls,
                                                          m_portMenus->table(),
                                                          *m_services.dialogs);
    m_console = std::make_unique<Console>(m_ui->textView);
    bindControls();
    m_board = std::make_unique<SessionBoard>(
            SessionBoard::Parts{m_ui->programmerMenu,
                                m_ui->partNumberMenu,
                                m_ui->programmerSearch,
                                m_ui->partSearch,
                                m_ui->speedField,
                                m_ui->detectButton,
                                m_ui->eraseBox,
                                m_ui->noVerifyBox,
                                m_ui->verifyOnlyBox,
                                m_ui->verbositySpin,
                                m_services.dialogs,
                                &m_document.dictionary(),
                                [this] { return PackagePath::toolPath(m_packagePath); },
                                [this](const QString &text) {
                                    boardFollowed(text);
                                }});
    const SessionControls::LineSettingMenus line = lineMenus();
    SessionControls::fillLineSettingMenus(line.baud, line.bits, line.parity, line.stopBits);
    if (m_services.host)
        m_services.host->installMenus(m_window->menuBar());
    setUpAfterLoad();
    connectControls();
}

void SessionController::bindControls()
{
    using Kind = ControlBindings::Binding::Kind;
    const QString *none = nullptr;
    m_bindings = ControlBindings({
            {m_ui->hexFileField, SessionKeys::hexPath, Kind::Text, none},
            {m_ui->eepromFileField, SessionKeys::eepromPath, Kind::Text, none},
            {m_ui->downloadDirectory, SessionKeys::downloadFolder, Kind::Text, none},
            {m_ui->partNumberMenu, SessionKeys::avrDevice, Kind::Title, none},
            {m_ui->programmerMenu, SessionKeys::programmer, Kind::Title, none},
            // A port the file named that is not present now stays in the file.
            {m_ui->serialPortMenu,
             SessionKeys::avrSerialPort,
             Kind::Title,
             &m_document.originalSerialPort()},
            {m_ui->terminalPortMenu,
             SessionKeys::terminalSerialPort,
             Kind::Title,
             &m_document.originalTerminalPort()},
            {m_ui->crlf, SessionKeys::terminalSendCrlf, Kind::Check, none},
            {m_ui->touchBox, SessionKeys::touchAt1200, Kind::Flag, none},
            {m_ui->fuseField, SessionKeys::fuse, Kind::Text, none},
            {m_ui->eFuseField, SessionKeys::eFuse, Kind::Text, none},
            {m_ui->hFuseField, SessionKeys::hFuse, Kind::Text, none},
            {m_ui->lFuseField, SessionKeys::lFuse, Kind::Text, none},
            {m_ui->lockField, SessionKeys::lock, Kind::Text, none},
    });
}

void SessionController::setUpAfterLoad()
{
    showSettings();

    m_ui->abortButton->hide();
    connect(m_ui->abortButton, &QPushButton::clicked, this, &SessionController::sendAbort);

    m_window->setWindowTitle(filename());
    m_window->installEventFilter(this);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();

    connect(m_ui->tabMenu, &QTabWidget::currentChanged, this, &SessionController::tabSelected);

    m_ui->readButton->hide();
    m_ui->readFuseButton->hide();
    m_ui->readEFuseButton->hide();
    m_ui->readHFuseButton->hide();
    m_ui->readLFuseButton->hide();
    m_ui->readLockButton->hide();

    for (QComboBox *menu : {m_ui->baudMenu, m_ui->parityMenu, m_ui->bitsMenu, m_ui->stopbitsMenu})
        connect(menu, &QComboBox::activated, this, &SessionController::lineSettingsChanged);

    m_ui->openTerminalButton->hide();
    m_ui->closeMessage->hide();
    m_terminalWindow->installEventFilter(this);
    lineSettingsChanged();
}

void SessionController::connectControls()
{
    connect(m_ui->browseHexButton,
            &QPushButton::clicked,
            this,
            &SessionController::browseForHexFile);
    connect(m_ui->browseEepromButton,
            &QPushButton::clicked,
            this,
            &SessionController::browseForEEPROMFile);
    connect(m_ui->browseFolderButton,
            &QPushButton::clicked,
            this,
            &SessionController::browseForDownloadFolder);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &SessionController::clear);
    connect(m_ui->uploadButton, &QPushButton::clicked, this, &SessionController::upload);
    connect(m_ui->readButton, &QPushButton::clicked, this, &SessionController::dumpMemory);
    connect(m_ui->readFuseButton, &QPushButton::clicked, this, &SessionController::readFuse);
    connect(m_ui->readEFuseButton, &QPushButton::clicked, this, &SessionController::readEFuse);
    connect(m_ui->readHFuseButton, &QPushButton::clicked, this, &SessionController::readHFuse);
    connect(m_ui->readLFuseButton, &QPushButton::clicked, this, &SessionController::readLFuse);
    connect(m_ui->readLockButton, &QPushButton::clicked, this, &SessionController::readLock);

    connect(m_ui->openTerminalButton,
            &QPushButton::clicked,
            this,
            &SessionController::openTerminal);

    // What the user types is what a run uses.
    m_bindings.storeEdits(this, m_document.dictionary());

    connect(m_ui->serialPortMenu, &QComboBox::activated, this, [this](int index) {
        m_portMenus->portChosen(m_ui->serialPortMenu, BoardMemory::avrPort(), index);
    });
    connect(m_ui->terminalPortMenu, &QComboBox::activated, this, [this](int index) {
        m_portMenus->portChosen(m_ui->terminalPortMenu, BoardMemory::terminalPort(), index);
    });
}

// --- settings and controls -----------------------------------------------------------------

SessionControls::LineSettingMenus SessionController::lineMenus() const
{
    return {m_ui->baudMenu, m_ui->bitsMenu, m_ui->parityMenu, m_ui->stopbitsMenu};
}

void SessionController::showSettings()
{
    const QVariantMap &dictionary = m_document.dictionary();
    SessionControls::fillFromCatalogue(m_ui->partNumberMenu, Catalogues::part());
    SessionControls::fillFromCatalogue(m_ui->programmerMenu, Catalogues::programmer());
    fillSerialPortMenu();
    fillTerminalPortMenu(findPorts());

    m_bindings.show(dictionary);
    m_board->show(dictionary);
    followBoardIdentity();
    lineMenus().select(LineSettings::fromDictionary(dictionary));

    SessionControls::restoreFrame(m_window.get(), dictionary, SessionKeys::windowFrame);
    SessionControls::restoreFrame(m_terminalWindow.get(),
                                  dictionary,
                                  SessionKeys::terminalWindowFrame);
}

void SessionController::collectSettings()
{
    m_bindings.store(m_document.dictionary());
    m_board->store(m_document.dictionary());
    lineMenus().settings().writeTo(m_document.dictionary());
}

void SessionController::storeFieldText(QLineEdit *field, const QString &key)
{
    m_document.dictionary().insert(key, field->text());
}

void SessionController::storeMenuChoice(QComboBox *menu,
                                        const QString &key,
                                        const QString &alternative)
{
    m_document.dictionary().insert(key, PopUp::selectedTitle(menu).value_or(alternative));
}

// --- saving and closing --------------------------------------------------------------------

bool SessionController::askAndEnd()
{
    const std::optional<EndDecision> decision = askToEnd();
    return decision && end(*decision);
}

std::optional<SessionController::EndDecision> SessionController::askToEnd()
{
    // A session asked to end starts no run: not after the question, nor inside it.
    if (portHandOff().isResetting())
        portHandOff().cancelReset();
    return m_saver->askToEnd();
}

bool SessionController::mayCloseWindow(QMainWindow *window)
{
    if (window == m_terminalWindow.get()) {
        closeTerminal();
        return true;
    }
    // A session that has already agreed to end (a second close request, or a quit) is not asked
    // again: its frames are stored by then, and asking would rewrite the file.
    if (m_closed)
        return true;
    closeTerminal();
    m_terminalWindow->hide();
    const bool mayClose = askAndEnd();
    if (mayClose) {
        m_closed = true;
        if (m_services.host)
            m_services.host->sessionClosing(this);
    }
    return mayClose;
}

bool SessionController::eventFilter(QObject *watched, QEvent *event)
{
    QMainWindow *window = watched == m_window.get()           ? m_window.get()
                          : watched == m_terminalWindow.get() ? m_terminalWindow.get()
                                                              : nullptr;
    if (!window)
        return false;
    if (event->type() == QEvent::Close && window == m_window.get() && m_runs
        && portHandOff().isResetting()) {
        // No run follows a reset that was waited out by closing the session.
        portHandOff().cancelReset();
    }
    if (event->type() == QEvent::Close && window == m_window.get() && m_feedback
        && m_feedback->portSearchPause().isSearching()) {
        // The session cannot go while its request is inside the search: end the search, and
        // close once the request has returned.
        m_closeAfterPortWait = true;
        m_feedback->cancelPortWait();
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::WindowActivate) {
        // An activation still queued when the session closed must not bring it back.
        if (m_services.host && !m_closed)
            m_services.host->sessionActivated(this);
    } else if (event->type() == QEvent::Close) {
        if (!mayCloseWindow(window)) {
            event->ignore();
            return true;
        }
    }
    return false;
}

void SessionController::releaseWhenIdle()
{
    m_releaseWhenIdle = true;
    if (!isRunning())
        deleteLater();
}

// --- the window ----------------------------------------------------------------------------

void SessionController::activate()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void SessionController::browseForField(QLineEdit *field, const QString &key, bool isDirectory)
{
    Dialogs::OpenOptions options;
    options.chooseDirectories = isDirectory;
    options.chooseFiles = !isDirectory;
    options.createDirectories = isDirectory;
    if (m_ui->hexOnly->isChecked())
        options.extensions = {QStringLiteral("hex")};
    const std::optional<QString> chosen = m_services.dialogs->chooseOpenPath(options);
    if (chosen && refusedByHexOnly(*chosen, isDirectory))
        return;
    const QString value = chosen.value_or(QString());
    m_document.dictionary().insert(key, value);
    field->setText(value);
}

bool SessionController::refusedByHexOnly(const QString &chosen, bool isDirectory)
{
    // The desktop's chooser only lists by extension; a name typed into it passes unchecked.
    // Case is ignored, as in the chooser's own listing.
    if (isDirectory || !m_ui->hexOnly->isChecked()
        || chosen.endsWith(QStringLiteral(".hex"), Qt::CaseInsensitive))
        return false;
    m_services.dialogs->alert(tr("“%1” is not a .hex file.").arg(QFileInfo(chosen).fileName()),
                              tr("“Offer only .hex files” is on, so only a file whose name ends "
                                 "in “.hex” can be chosen. The field keeps its previous value.\n\n"
                                 "Turn the box off to choose a file of another kind."));
    return true;
}

void SessionController::browseForHexFile()
{
    browseForField(m_ui->hexFileField, SessionKeys::hexPath, false);
}

void SessionController::browseForEEPROMFile()
{
    browseForField(m_ui->eepromFileField, SessionKeys::eepromPath, false);
}

void SessionController::browseForDownloadFolder()
{
    browseForField(m_ui->downloadDirectory, SessionKeys::downloadFolder, true);
    if (SessionSettings::stringValue(dictionary(), SessionKeys::downloadFolder).isEmpty()) {
        m_document.dictionary().insert(SessionKeys::downloadFolder, QStringLiteral("~"));
        m_ui->downloadDirectory->setText(QStringLiteral("~"));
    }
}

void SessionController::clear()
{
    m_console->clear();
}

void SessionController::tabSelected(int index)
{
    const QString label = m_ui->tabMenu->tabText(index);
    const bool program = label == programTab;
    const bool dump = label == dumpTab;
    const bool terminal = label == terminalTab;

    m_ui->closeMessage->setVisible(terminal && this->terminal()->connected());
    for (QWidget *button : {m_ui->readButton,
                            m_ui->readFuseButton,
                            m_ui->readEFuseButton,
                            m_ui->readHFuseButton,
                            m_ui->readLFuseButton})
        button->setVisible(dump);
    m_ui->openTerminalButton->setVisible(terminal && !terminalOpened());
    m_ui->uploadButton->setVisible(program);
}

Terminal *SessionController::terminal() const
{
    return m_terminalUi->terminal;
}

// --- runs ----------------------------------------------------------------------------------

void SessionController::upload()
{
    m_runs->upload();
}

void SessionController::dumpMemory()
{
    m_runs->dumpMemory();
}

void SessionController::readFuse()
{
    m_runs->readFuse(ChipOperations::fuse);
}

void SessionController::readEFuse()
{
    m_runs->readFuse(ChipOperations::eFuse);
}

void SessionController::readHFuse()
{
    m_runs->readFuse(ChipOperations::hFuse);
}

void SessionController::readLFuse()
{
    m_runs->readFuse(ChipOperations::lFuse);
}

void SessionController::sendAbort()
{
    m_feedback->abortPressed();
    m_runner->sendAbort();
}

bool SessionController::isRunning() const
{
    return m_runner && m_runner->activeRuns() > 0;
}

// --- ports ---------------------------------------------------------------------------------

void SessionController::boardFollowed(const QString &message)
{
    m_console->append(message + QLatin1Char('\n'), Console::plainColor(), 0);
    // The status line comes into being after the settings are shown at open.
    if (m_feedback)
        m_feedback->showNotice(message);
    else
        m_noticeAtOpen = message;
}

void SessionController::serialPortsChanged(bool /*added*/, const QList<SerialPort> &ports)
{
    // The enumeration the event was found with is fresh; taking it rather than enumerating
    // once per session keeps the rebuild of many open sessions quick.
    const SessionPortMenus::Vanished vanished = m_portMenus->rebuild(ports);
    portHandOff().portsChanged(m_portMenus->currentPorts());
    // While the board is reset its bootloader comes and goes, perhaps with the board's identity.
    if (!portHandOff().boardIsAway())
        followBoardIdentity();
    // A port that vanished is no loss when the board was followed to its new name, or when it
    // vanished because the board was reset.
    m_portMenus->alertLost(vanished, [this](const QString &gone) {
        return portHandOff().expectsToVanish(gone);
    });
}

// --- terminal ------------------------------------------------------------------------------

void SessionController::lineSettingsChanged()
{
    m_ui->designator->setText(lineMenus().settings().summary());
}

void SessionController::openTerminal()
{
    m_sessionTerminal->open();
}

void SessionController::closeTerminal()
{
    m_sessionTerminal->close();
}
