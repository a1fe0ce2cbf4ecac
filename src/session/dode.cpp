/*
 * Runs one flashing session window: it builds the main and terminal windows from their forms,
 * fills the controls from a settings dictionary, and hands each chip operation the current menu
 * indices, the dictionary and the tool path. The constructor's order matters: first the layout and
 * controls, then the runner client bound to the console and Abort button, then the runner and the
 * operations that use it. m_dictionary follows the user's edits, while m_initialDictionary holds
 * the last saved state, and closing compares the two after updatePlist. The session ends by
 * deleteLater, either at once or when the runner reports idle after releaseWhenIdle.
 */
#include "dode.h"
#include "ui_dode.h"
#include "ui_terminalwindow.h"

#include "platform/dialogs.h"
#include "platform/popup.h"
#include "model/catalogues.h"
#include "model/plistfile.h"
#include "session/sessioncontrols.h"
#include "model/sessionsettings.h"
#include "terminal/terminal.h"
#include "session/console.h"
#include "session/consolerunnerclient.h"
#include "tool/operations.h"
#include "tool/packagepath.h"
#include "tool/runner.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>

// Only write failures are logged under this category.
Q_LOGGING_CATEGORY(lcSession, "flashkit.session")

namespace {

// Tabs are told apart by their label text, so these must match the form's tab titles exactly.
const QString programTab = QStringLiteral("Program");
const QString dumpTab = QStringLiteral("Dump");
const QString terminalTab = QStringLiteral("Terminal");

} // namespace

// An untitled session may have no dictionary; a null pointer is passed on as is.
Dode *Dode::initWithUntitled(const QString &name,
                             const QVariantMap *dictionary,
                             const QString &package,
                             const SessionServices &services)
{
    return initCommon(true, name, dictionary, package, services);
}

Dode *Dode::initWithName(const QString &name,
                         const QVariantMap &dictionary,
                         const QString &package,
                         const SessionServices &services)
{
    return initCommon(false, name, &dictionary, package, services);
}

// No parent takes ownership. The shown code ends a session only through deleteLater.
Dode *Dode::initCommon(bool untitled,
                       const QString &name,
                       const QVariantMap *plist,
                       const QString &package,
                       const SessionServices &services)
{
    return new Dode(name, untitled, plist, package, services);
}

Dode::Dode(const QString &name,
           bool untitled,
           const QVariantMap *plist,
           const QString &package,
           const SessionServices &services)
    : m_filename(name)
    , m_unnamed(untitled)
    , m_dictionary(SessionSettings::overlay(plist))
    , m_packagePath(package)
    , m_services(services)
{
    // This is the snapshot shouldTerminate compares against; save replaces it only after a
    // successful write.
    m_initialDictionary = m_dictionary;
    // The ports are read from the file itself, not the overlay. When a port menu has no selection,
    // updatePlist stores them back, so a port missing at present leaves the file's value
    // unchanged.
    if (plist) {
        m_originalSerialPort = SessionSettings::stringValue(*plist, SessionKeys::avrSerialPort);
        m_originalTerminalPort = SessionSettings::stringValue(*plist,
                                                              SessionKeys::terminalSerialPort);
    }

    // Must come before the runner client, which takes m_console and the Abort button created here.
    loadLayout();

    // The run machinery comes into being only once the layout is there.
    m_runnerClient = ConsoleRunnerClient::create(m_console.get(),
                                                 m_ui->abortButton,
                                                 m_services.dialogs);
    // The runner keeps its own shared owner of the client, so the client can outlive this window;
    // the destructor's detach covers that case.
    m_runner = std::make_unique<Runner>(m_runnerClient);
    QPointer<Dode> self(this);
    // The callback only posts to the application's thread, so the release check and deleteLater
    // run there whichever thread reports idle. self is null by then if the session is already
    // gone.
    m_runner->setIdleCallback([self] {
        QMetaObject::invokeMethod(
                qApp,
                [self] {
                    // Deletes only when releaseWhenIdle was called and no run is left, so an idle
                    // report during an open session does nothing.
                    if (self && self->m_releaseWhenIdle && !self->isRunning())
                        self->deleteLater();
                },
                Qt::QueuedConnection);
    });
    // The operations hold references to the runner and the services, which must outlive them.
    m_operations = std::make_unique<ChipOperations>(*m_runner,
                                                    *m_services.registry,
                                                    *m_services.pause,
                                                    *m_services.dialogs);
}

Dode::~Dode()
{
    // Once the window is gone, late reports from a run thread find null targets.
    if (m_runnerClient)
        m_runnerClient->detach();
    // The windows are destroyed after this body while the QObject base is still alive. Without
    // these removals, their closing events could reach eventFilter on a half-destroyed session.
    if (m_window)
        m_window->removeEventFilter(this);
    if (m_terminalWindow)
        m_terminalWindow->removeEventFilter(this);
}

void Dode::loadLayout()
{
    m_window = std::make_unique<QMainWindow>();
    m_ui = std::make_unique<Ui::Dode>();
    m_ui->setupUi(m_window.get());
    m_terminalWindow = std::make_unique<QMainWindow>();
    m_terminalUi = std::make_unique<Ui::TerminalWindow>();
    m_terminalUi->setupUi(m_terminalWindow.get());
    // The console writes into the main window's text view, so the form must be set up first.
    m_console = std::make_unique<Console>(m_ui->textView);
    // The line-setting menus are filled before awakeFromNib, whose setupFromPlist selects their
    // tags.
    SessionControls::fillLineSettingMenus(m_ui->baudMenu,
                                          m_ui->bitsMenu,
                                          m_ui->parityMenu,
                                          m_ui->stopbitsMenu);
    // A host is optional; without one there are no shared menus, recent files or activation
    // reports.
    if (m_services.host)
        m_services.host->installMenus(m_window->menuBar());
    awakeFromNib();
    // Edit connections are made after the fields are filled. textEdited ignores setText anyway, so
    // they catch only the user's typing.
    connectControls();
}

void Dode::awakeFromNib()
{
    setupFromPlist();

    // Hidden until the runner shows it through setAbortVisible.
    m_ui->abortButton->hide();
    connect(m_ui->abortButton, &QPushButton::clicked, this, &Dode::sendAbort);

    m_window->setWindowTitle(m_filename);
    // Activation and close of this window go through eventFilter.
    m_window->installEventFilter(this);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();

    // currentChanged fires only on a change, so the starting state of the tab buttons is set by
    // hand below rather than by tabDidSelect.
    connect(m_ui->tabMenu, &QTabWidget::currentChanged, this, &Dode::tabDidSelect);

    m_ui->readButton->hide();
    m_ui->readFuseButton->hide();
    m_ui->readEFuseButton->hide();
    m_ui->readHFuseButton->hide();
    m_ui->readLFuseButton->hide();
    m_ui->readLockButton->hide();

    // activated fires only for the user's choice, so setupFromPlist's selections never reach
    // terminalParamsChanged; the call at the end of this method shows the loaded settings.
    for (QComboBox *menu : {m_ui->baudMenu, m_ui->parityMenu, m_ui->bitsMenu, m_ui->stopbitsMenu})
        connect(menu, &QComboBox::activated, this, &Dode::terminalParamsChanged);

    m_ui->openTerminalButton->hide();
    m_ui->closeMessage->hide();
    // Closing the terminal window only ends its connections; see windowShouldClose.
    m_terminalWindow->installEventFilter(this);
    terminalParamsChanged();
}

void Dode::connectControls()
{
    connect(m_ui->browseHexButton, &QPushButton::clicked, this, &Dode::browseForHexFile);
    connect(m_ui->browseEepromButton, &QPushButton::clicked, this, &Dode::browseForEEPROMFile);
    connect(m_ui->browseFolderButton, &QPushButton::clicked, this, &Dode::browseForDownloadFolder);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &Dode::clear);
    connect(m_ui->uploadButton, &QPushButton::clicked, this, &Dode::upload);
    connect(m_ui->readButton, &QPushButton::clicked, this, &Dode::downloadMemory);
    connect(m_ui->readFuseButton, &QPushButton::clicked, this, &Dode::downloadFuse);
    connect(m_ui->readEFuseButton, &QPushButton::clicked, this, &Dode::downloadEFuse);
    connect(m_ui->readHFuseButton, &QPushButton::clicked, this, &Dode::downloadHFuse);
    connect(m_ui->readLFuseButton, &QPushButton::clicked, this, &Dode::downloadLFuse);
    connect(m_ui->readLockButton, &QPushButton::clicked, this, &Dode::downloadLock);

    // The serial terminal itself is not there yet; say so rather than offer a dead button.
    m_ui->openTerminalButton->setEnabled(false);
    m_ui->openTerminalButton->setToolTip(tr("The serial terminal is not available yet."));

    // What the user types is what a run uses: every edit reaches the dictionary at once. Only
    // edits count, so a value of another kind that a file holds stays until the user changes it.
    const std::pair<QLineEdit *, QString> fields[] = {
            {m_ui->hexFileField, SessionKeys::hexPath},
            {m_ui->eepromFileField, SessionKeys::eepromPath},
            {m_ui->downloadDirectory, SessionKeys::downloadFolder},
            {m_ui->fuseField, SessionKeys::fuse},
            {m_ui->eFuseField, SessionKeys::eFuse},
            {m_ui->hFuseField, SessionKeys::hFuse},
            {m_ui->lFuseField, SessionKeys::lFuse},
            {m_ui->lockField, SessionKeys::lock},
    };
    // The key is copied into each lambda because the array dies when this method returns; the
    // connection lasts as long as this session.
    for (const auto &[field, key] : fields) {
        connect(field, &QLineEdit::textEdited, this, [this, key = key](const QString &text) {
            m_dictionary.insert(key, text);
        });
    }
}

// --- settings and controls -----------------------------------------------------------------

void Dode::setupFromPlist()
{
    using namespace SessionSettings;
    // Reads every control's value from m_dictionary, the counterpart of updatePlist. The frames
    // are the exception: they are written back only through storeFrames.
    m_ui->hexFileField->setText(stringValue(m_dictionary, SessionKeys::hexPath));
    m_ui->eepromFileField->setText(stringValue(m_dictionary, SessionKeys::eepromPath));
    m_ui->downloadDirectory->setText(stringValue(m_dictionary, SessionKeys::downloadFolder));

    // Each menu gets its catalogue items before the stored title is selected in it.
    SessionControls::fillFromCatalogue(m_ui->partNumberMenu, Catalogues::part());
    PopUp::selectItemWithTitle(m_ui->partNumberMenu,
                               stringValue(m_dictionary, SessionKeys::avrDevice));
    SessionControls::fillFromCatalogue(m_ui->programmerMenu, Catalogues::programmer());
    PopUp::selectItemWithTitle(m_ui->programmerMenu,
                               stringValue(m_dictionary, SessionKeys::programmer));

    // The port list is refreshed here and again for the terminal menu, which gets the ports
    // without the (Dynamic) item.
    createSerialPortMenu();
    PopUp::selectItemWithTitle(m_ui->serialPortMenu,
                               stringValue(m_dictionary, SessionKeys::avrSerialPort));
    fillTerminalPortMenu(findPorts());
    PopUp::selectItemWithTitle(m_ui->terminalPortMenu,
                               stringValue(m_dictionary, SessionKeys::terminalSerialPort));

    // 100 is the same scale that updatePlist multiplies the baud tag by.
    SessionControls::selectTag(m_ui->baudMenu,
                               integerValue(m_dictionary, SessionKeys::terminalBaudRate),
                               100);
    SessionControls::selectTag(m_ui->bitsMenu,
                               integerValue(m_dictionary, SessionKeys::terminalBits));
    SessionControls::selectTag(m_ui->parityMenu,
                               integerValue(m_dictionary, SessionKeys::terminalParity));
    SessionControls::selectTag(m_ui->stopbitsMenu,
                               integerValue(m_dictionary, SessionKeys::terminalStopBits));

    m_ui->crlf->setChecked(boolValue(m_dictionary, SessionKeys::terminalSendCrlf, false));

    m_ui->fuseField->setText(stringValue(m_dictionary, SessionKeys::fuse));
    m_ui->eFuseField->setText(stringValue(m_dictionary, SessionKeys::eFuse));
    m_ui->hFuseField->setText(stringValue(m_dictionary, SessionKeys::hFuse));
    m_ui->lFuseField->setText(stringValue(m_dictionary, SessionKeys::lFuse));
    m_ui->lockField->setText(stringValue(m_dictionary, SessionKeys::lock));

    SessionControls::restoreFrame(m_window.get(), m_dictionary, SessionKeys::dodePosition);
    SessionControls::restoreFrame(m_terminalWindow.get(), m_dictionary, SessionKeys::termPosition);
}

// Writes into whichever dictionary it is given: m_dictionary before a save on close, or
// m_initialDictionary when the settings are discarded but the frames are still kept.
void Dode::storeFrames(QVariantMap &dictionary) const
{
    dictionary.insert(SessionKeys::dodePosition, SessionControls::frameOf(m_window.get()));
    dictionary.insert(SessionKeys::termPosition, SessionControls::frameOf(m_terminalWindow.get()));
}

// Copies every control into m_dictionary, overwriting each key, including values of another kind
// that the edit connections would have kept. Frames aren't included, so moving a window alone
// never counts as a change at close.
void Dode::updatePlist()
{
    setTextField(m_ui->hexFileField, SessionKeys::hexPath);
    setTextField(m_ui->eepromFileField, SessionKeys::eepromPath);
    setTextField(m_ui->downloadDirectory, SessionKeys::downloadFolder);

    setPopUpButton(m_ui->partNumberMenu, SessionKeys::avrDevice, QString());
    setPopUpButton(m_ui->programmerMenu, SessionKeys::programmer, QString());
    // With no port selected, the value the file first held is stored back, or an empty string for
    // a session without a dictionary.
    setPopUpButton(m_ui->serialPortMenu, SessionKeys::avrSerialPort, m_originalSerialPort);
    setPopUpButton(m_ui->terminalPortMenu, SessionKeys::terminalSerialPort, m_originalTerminalPort);

    // The tag is scaled by 100: a selected tag of 96 stores 9600.
    m_dictionary.insert(SessionKeys::terminalBaudRate,
                        qint64(PopUp::tagOfSelectedItem(m_ui->baudMenu)) * 100);
    m_dictionary.insert(SessionKeys::terminalBits,
                        qint64(PopUp::tagOfSelectedItem(m_ui->bitsMenu)));
    m_dictionary.insert(SessionKeys::terminalParity,
                        qint64(PopUp::tagOfSelectedItem(m_ui->parityMenu)));
    m_dictionary.insert(SessionKeys::terminalStopBits,
                        qint64(PopUp::tagOfSelectedItem(m_ui->stopbitsMenu)));

    // Stored as a bool even when the file held the key in another form.
    m_dictionary.insert(SessionKeys::terminalSendCrlf, m_ui->crlf->isChecked());

    setTextField(m_ui->fuseField, SessionKeys::fuse);
    setTextField(m_ui->eFuseField, SessionKeys::eFuse);
    setTextField(m_ui->hFuseField, SessionKeys::hFuse);
    setTextField(m_ui->lFuseField, SessionKeys::lFuse);
    setTextField(m_ui->lockField, SessionKeys::lock);
}

void Dode::setTextField(QLineEdit *field, const QString &key)
{
    m_dictionary.insert(key, field->text());
}

void Dode::setPopUpButton(QComboBox *menu, const QString &key, const QString &alternative)
{
    // An empty result from titleOfSelectedItem yields the alternative.
    m_dictionary.insert(key, PopUp::titleOfSelectedItem(menu).value_or(alternative));
}

// --- saving and closing --------------------------------------------------------------------

bool Dode::writeFile(const QVariantMap &dictionary, bool reportFailure)
{
    QString error;
    // A failure is always logged; reportFailure only decides whether the user also sees an alert.
    // Nothing in the session changes on failure.
    if (PlistFile::write(m_filename, dictionary, &error))
        return true;
    qCWarning(lcSession) << "could not write" << m_filename << error;
    if (reportFailure) {
        m_services.dialogs->alert(tr("The session could not be saved."),
                                  tr("Writing “%1” failed: %2\n\nThe session keeps its unsaved "
                                     "changes.")
                                          .arg(m_filename, error));
    }
    return false;
}

bool Dode::shouldTerminate()
{
    // The controls are copied in first, so the comparison sees menu choices too, not only text
    // edits.
    updatePlist();
    if (m_dictionary != m_initialDictionary) {
        switch (m_services.dialogs->askToSave(
                QStringLiteral("Do you want save changes made to %1?").arg(m_filename))) {
        // Cancel keeps the window open.
        case Dialogs::CloseAnswer::Cancel:
            return false;
        case Dialogs::CloseAnswer::Save:
            storeFrames(m_dictionary);
            if (m_unnamed)
                // A cancelled panel still lets the session end; a failed write does not, so
                // that the changes are not lost.
                return saveAs() != SaveAsOutcome::Failed;
            // A named session closes only if the write succeeds.
            return writeFile(m_dictionary, true);
        case Dialogs::CloseAnswer::DontSave:
            break;
        }
    }
    // Discarding the changes of an untitled session writes nothing.
    if (m_unnamed)
        return true;
    // The file keeps the settings as last saved and takes the current window frames.
    storeFrames(m_initialDictionary);
    // A failure here is logged but not shown, and the session closes regardless.
    writeFile(m_initialDictionary, false);
    return true;
}

bool Dode::save()
{
    // The snapshot moves only after a successful write, so a failed save still counts as unsaved
    // at close.
    updatePlist();
    if (!writeFile(m_dictionary, true))
        return false;
    m_initialDictionary = m_dictionary;
    return true;
}

void Dode::saveDode()
{
    // An untitled session has no file to write yet, so Save goes through the panel.
    if (m_unnamed)
        saveAs();
    else
        save();
}

void Dode::saveDodeAs()
{
    saveAs();
}

Dode::SaveAsOutcome Dode::saveAs()
{
    // The suggested name is the current file name without its folder.
    const std::optional<QString> chosen
            = m_services.dialogs->chooseSavePath(QStringLiteral("Save avrdude"),
                                                 QStringLiteral("flashkit"),
                                                 QFileInfo(m_filename).fileName());
    if (!chosen)
        return SaveAsOutcome::Cancelled;
    const QString previous = m_filename;
    // save writes to m_filename, so the new name is set first. It is put back if the write fails,
    // leaving the session bound to its old file.
    m_filename = *chosen;
    if (!save()) {
        m_filename = previous;
        return SaveAsOutcome::Failed;
    }
    // The title, recent files and m_unnamed change only after a successful write.
    m_window->setWindowTitle(m_filename);
    if (m_services.host)
        m_services.host->addToRecentFiles(m_filename);
    m_unnamed = false;
    return SaveAsOutcome::Saved;
}

bool Dode::windowShouldClose(QMainWindow *window)
{
    // Closing the terminal window only ends its connections and always lets it close.
    if (window == m_terminalWindow.get()) {
        closeTerminal();
        return true;
    }
    // The main window's close hides the terminal window first, then asks about unsaved changes.
    closeTerminal();
    m_terminalWindow->hide();
    const bool mayClose = shouldTerminate();
    if (mayClose) {
        // The session is marked closed before the host is told, so later activation events are not
        // reported.
        m_closed = true;
        if (m_services.host)
            m_services.host->dodeClosing(this);
    }
    return mayClose;
}

bool Dode::eventFilter(QObject *watched, QEvent *event)
{
    // Only the two session windows are handled; any other object's events pass untouched.
    QMainWindow *window = watched == m_window.get()           ? m_window.get()
                          : watched == m_terminalWindow.get() ? m_terminalWindow.get()
                                                              : nullptr;
    if (!window)
        return false;
    if (event->type() == QEvent::WindowActivate) {
        // An activation still queued when the session closed must not bring it back.
        if (m_services.host && !m_closed)
            m_services.host->dodeBecameActive(this);
    } else if (event->type() == QEvent::Close) {
        // Ignoring the event and returning true keeps the window open when the user cancels or a
        // save fails.
        if (!windowShouldClose(window)) {
            event->ignore();
            return true;
        }
    }
    return false;
}

void Dode::releaseWhenIdle()
{
    // The flag lets the idle callback finish the release when a run is still active now.
    m_releaseWhenIdle = true;
    if (!isRunning())
        deleteLater();
}

// --- the window ----------------------------------------------------------------------------

void Dode::activate()
{
    // Brings the main window forward; the terminal window is left as it is.
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void Dode::browseForField(QLineEdit *field, const QString &key, bool isDirectory)
{
    Dialogs::OpenOptions options;
    options.chooseDirectories = isDirectory;
    options.chooseFiles = !isDirectory;
    options.createDirectories = isDirectory;
    if (m_ui->hexOnly->isChecked())
        options.extensions = {QStringLiteral("hex")};
    // A cancelled panel stores an empty string and clears the field.
    const QString value = m_services.dialogs->chooseOpenPath(options).value_or(QString());
    m_dictionary.insert(key, value);
    field->setText(value);
}

void Dode::browseForHexFile()
{
    browseForField(m_ui->hexFileField, SessionKeys::hexPath, false);
}

void Dode::browseForEEPROMFile()
{
    browseForField(m_ui->eepromFileField, SessionKeys::eepromPath, false);
}

void Dode::browseForDownloadFolder()
{
    browseForField(m_ui->downloadDirectory, SessionKeys::downloadFolder, true);
    // An empty folder, as after a cancelled panel, becomes "~" in both the dictionary and the
    // field.
    if (SessionSettings::stringValue(m_dictionary, SessionKeys::downloadFolder).isEmpty()) {
        m_dictionary.insert(SessionKeys::downloadFolder, QStringLiteral("~"));
        m_ui->downloadDirectory->setText(QStringLiteral("~"));
    }
}

void Dode::clear()
{
    m_console->clear();
}

void Dode::tabDidSelect(int index)
{
    const QString label = m_ui->tabMenu->tabText(index);
    const bool program = label == programTab;
    const bool dump = label == dumpTab;
    const bool terminal = label == terminalTab;

    // The close message shows only on the Terminal tab while a connection is live.
    m_ui->closeMessage->setVisible(terminal && this->terminal()->connected());
    for (QWidget *button : {m_ui->readButton,
                            m_ui->readFuseButton,
                            m_ui->readEFuseButton,
                            m_ui->readHFuseButton,
                            m_ui->readLFuseButton})
        button->setVisible(dump);
    // The Open Terminal button shows only on the Terminal tab while the terminal is not open.
    m_ui->openTerminalButton->setVisible(terminal && !m_terminalOpened);
    m_ui->uploadButton->setVisible(program);
}

Terminal *Dode::terminal() const
{
    return m_terminalUi->terminal;
}

// --- runs ----------------------------------------------------------------------------------

Selection Dode::selection() const
{
    // Indices are read at the moment of the run. portMenuCount includes the trailing (Dynamic)
    // item that createSerialPortMenu adds, and portPaths is the current port list.
    Selection selection;
    selection.programmerIndex = m_ui->programmerMenu->currentIndex();
    selection.partIndex = m_ui->partNumberMenu->currentIndex();
    selection.portIndex = m_ui->serialPortMenu->currentIndex();
    selection.portMenuCount = m_ui->serialPortMenu->count();
    selection.portPaths = m_ports.currentPaths();
    return selection;
}

void Dode::upload()
{
    // The run takes m_dictionary as the edit connections and browse buttons left it; updatePlist
    // is not called first.
    m_operations->upload(selection(), m_dictionary, PackagePath::toolPath(m_packagePath));
}

void Dode::downloadMemory()
{
    m_operations->downloadMemory(selection(), m_dictionary, PackagePath::toolPath(m_packagePath));
}

void Dode::readFuse(const char *memory, const char *displayName)
{
    // Fuse reads take no dictionary, only the menu selection and the tool path.
    m_operations->getFuse(QString::fromLatin1(memory),
                          QString::fromLatin1(displayName),
                          selection(),
                          PackagePath::toolPath(m_packagePath));
}

void Dode::downloadFuse()
{
    readFuse(ChipOperations::fuse.memory, ChipOperations::fuse.displayName);
}

void Dode::downloadEFuse()
{
    readFuse(ChipOperations::eFuse.memory, ChipOperations::eFuse.displayName);
}

void Dode::downloadHFuse()
{
    readFuse(ChipOperations::hFuse.memory, ChipOperations::hFuse.displayName);
}

void Dode::downloadLFuse()
{
    readFuse(ChipOperations::lFuse.memory, ChipOperations::lFuse.displayName);
}

void Dode::sendAbort()
{
    m_runner->sendAbort();
}

bool Dode::isRunning() const
{
    // False while the runner has not been made.
    return m_runner && m_runner->activeRuns() > 0;
}

// --- ports ---------------------------------------------------------------------------------

int Dode::findPorts()
{
    // Returns the number of ports found; both port menus take that many entries from
    // m_ports.stream().
    return m_ports.refresh(*m_services.registry);
}

void Dode::createSerialPortMenu()
{
    // The menu is rebuilt from scratch, with (Dynamic) always last after the found ports.
    const int count = findPorts();
    m_ui->serialPortMenu->clear();
    for (int i = 0; i < count; ++i)
        m_ui->serialPortMenu->addItem(m_ports.stream().at(i));
    m_ui->serialPortMenu->addItem(QStringLiteral("(Dynamic)"));
}

void Dode::fillTerminalPortMenu(int count)
{
    // Takes the count from its caller instead of refreshing again.
    m_ui->terminalPortMenu->clear();
    for (int i = 0; i < count; ++i)
        m_ui->terminalPortMenu->addItem(m_ports.stream().at(i));
}

// --- terminal ------------------------------------------------------------------------------

void Dode::terminalParamsChanged()
{
    // The designator label shows the summary lineSummary builds from the four line-setting menus.
    m_ui->designator->setText(SessionControls::lineSummary(m_ui->baudMenu,
                                                           m_ui->bitsMenu,
                                                           m_ui->parityMenu,
                                                           m_ui->stopbitsMenu));
}

void Dode::closeTerminal()
{
    // The Open Terminal button reappears only if the Terminal tab is current; on other tabs
    // tabDidSelect decides.
    terminal()->closeConnections();
    m_ui->closeMessage->hide();
    if (m_ui->tabMenu->tabText(m_ui->tabMenu->currentIndex()) == terminalTab)
        m_ui->openTerminalButton->show();
    m_terminalOpened = false;
}
