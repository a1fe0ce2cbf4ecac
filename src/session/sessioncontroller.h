#pragma once

#include "model/sessiondocument.h"
#include "serial/portregistry.h"
#include "session/controlbindings.h"
#include "session/sessioncontrols.h"
#include "session/sessionhost.h"
#include "session/sessionportmenus.h"
#include "session/sessionsaver.h"
#include "session/sessionterminal.h"
#include "tool/arguments.h"
#include "tool/operations.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class Console;
class ConsoleRunnerClient;
class QComboBox;
class QLineEdit;
class QMainWindow;
class PortAccess;
class PortHandOff;
class RunFeedbackView;
class Runner;
class SessionBoard;
class SessionRuns;
class Terminal;

namespace Ui {
class SessionWindow;
class TerminalWindow;
} // namespace Ui

// One session: its window with tabs, console and terminal window, and the runs of avrdude it
// starts. A facade over the session document (dictionary and file) and its saving, the controls
// bound to its keys, the console, the runner, the chip operations and the port menus.
class SessionController : public QObject
{
    Q_OBJECT
public:
    static SessionController *createUntitled(const QString &name,
                                             const QVariantMap *dictionary,
                                             const QString &package,
                                             const SessionServices &services);
    static SessionController *createNamed(const QString &name,
                                          const QVariantMap &dictionary,
                                          const QString &package,
                                          const SessionServices &services);
    // A document read by SessionDocument::open.
    static SessionController *createFromDocument(SessionDocument document,
                                                 const QString &package,
                                                 const SessionServices &services);
    ~SessionController() override;

    // Settings and controls.
    void showSettings();
    void collectSettings();
    void storeFieldText(QLineEdit *field, const QString &key);
    void storeMenuChoice(QComboBox *menu, const QString &key, const QString &alternative);

    // Saving and closing.
    bool askAndEnd();
    // False (after an alert) when the file could not be written.
    bool save() { return m_saver->save(); }
    void saveOrAskWhere() { m_saver->saveOrAskWhere(); }
    using SaveAsOutcome = SessionSaver::SaveAsOutcome;
    SaveAsOutcome saveAs() { return m_saver->saveAs(); }
    SaveAsOutcome saveTo(const QString &path) { return m_saver->saveTo(path); }
    bool mayCloseWindow(QMainWindow *window);
    // Ending in two steps, so that a quit asks every session before any of them writes.
    using EndDecision = SessionSaver::EndDecision;
    // Nothing when the user cancelled, at the question or in the save panel that follows "Save".
    std::optional<EndDecision> askToEnd();
    // Writes what the decision asks for; false (after an alert) when a write failed.
    bool end(const EndDecision &decision) { return m_saver->end(decision); }
    // The session has agreed to end: later close requests neither ask nor write.
    void markEnded() { m_closed = true; }

    // The window.
    void activate();
    void browseForField(QLineEdit *field, const QString &key, bool isDirectory);
    void browseForHexFile();
    void browseForEEPROMFile();
    void browseForDownloadFolder();
    void clear();
    void tabSelected(int index);

    // Runs.
    void upload();
    void dumpMemory();
    void readFuse();
    void readEFuse();
    void readHFuse();
    void readLFuse();
    void readLock() {}
    void sendAbort();
    bool isRunning() const; // a run is waiting or in progress

    // Ports.
    int findPorts() { return m_portMenus->findPorts(); }
    void fillSerialPortMenu() { m_portMenus->fillSerialPortMenu(); }
    void fillTerminalPortMenu(int count) { m_portMenus->fillTerminalPortMenu(count); }
    // Ports came or went: both pop-ups from the event's fresh enumeration, choices kept by
    // title, an alert for each selected port that vanished. The flag (true for an arrival) is
    // not needed.
    void serialPortsChanged(bool added, const QList<SerialPort> &ports);
    const QStringList &stream() const { return m_portMenus->table().stream(); }
    const QStringList &path() const { return m_portMenus->table().path(); }
    // Selects, in each port menu without a selection, the port that carries the remembered
    // board under another name, and says so in the console; returns what it said ("ttyACM0 is
    // now ttyACM1"). Called when the session opens and after the port menus are rebuilt.
    QStringList followBoardIdentity() { return m_portMenus->followBoardIdentity(); }

    // Terminal.
    void openTerminal();
    void lineSettingsChanged();
    void closeTerminal();
    bool terminalOpened() const { return m_sessionTerminal->opened(); }
    SessionTerminal &sessionTerminal() const { return *m_sessionTerminal; }

    // Deletes the session once no run of it is left (a closed session).
    void releaseWhenIdle();

    const SessionDocument &document() const { return m_document; }
    const QString &filename() const { return m_document.filename(); }
    bool unnamed() const { return m_document.untitled(); }
    const QVariantMap &dictionary() const { return m_document.dictionary(); }
    const QVariantMap &initialDictionary() const { return m_document.savedDictionary(); }
    const QString &originalSerialPort() const { return m_document.originalSerialPort(); }
    const QString &originalTerminalPort() const { return m_document.originalTerminalPort(); }
    const QString &packagePath() const { return m_packagePath; }
    QMainWindow *window() const { return m_window.get(); }
    QMainWindow *terminalWindow() const { return m_terminalWindow.get(); }
    Ui::SessionWindow *ui() const { return m_ui.get(); }
    Terminal *terminal() const;
    Console &console() const { return *m_console; }
    Runner &runner() const { return *m_runner; }
    RunFeedbackView &feedback() const { return *m_feedback; }
    PortHandOff &portHandOff() const;
    // The check that the chosen port may be opened (tests put in their own).
    void setPortAccess(PortAccess access);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SessionController(SessionDocument document,
                      const QString &package,
                      const SessionServices &services);

    void loadLayout();
    void setUpAfterLoad();
    void connectControls();
    void bindControls();
    SessionControls::LineSettingMenus lineMenus() const;
    // Following the board at a new port, told in the console and on the status line.
    void boardFollowed(const QString &message);
    bool refusedByHexOnly(const QString &chosen, bool isDirectory);
    void connectRunFeedback();
    void updateSummary();
    void escapePressed();

    SessionDocument m_document;
    ControlBindings m_bindings;
    QString m_packagePath;
    bool m_releaseWhenIdle = false;
    bool m_closed = false; // the session window has been allowed to close

    // The user closed the window during the port wait.
    bool m_closeAfterPortWait = false;
    QString m_noticeAtOpen; // what following the board said before the status line existed
    SessionServices m_services;

    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<Ui::SessionWindow> m_ui;
    std::unique_ptr<QMainWindow> m_terminalWindow;
    std::unique_ptr<Ui::TerminalWindow> m_terminalUi;
    // Before the terminal, which reads the port table.
    std::unique_ptr<SessionPortMenus> m_portMenus;
    std::unique_ptr<SessionSaver> m_saver;
    std::unique_ptr<SessionTerminal> m_sessionTerminal;
    std::unique_ptr<Console> m_console;
    std::shared_ptr<ConsoleRunnerClient> m_runnerClient;
    std::unique_ptr<Runner> m_runner;
    std::unique_ptr<RunFeedbackView> m_feedback;
    std::unique_ptr<SessionRuns> m_runs;
    std::unique_ptr<SessionBoard> m_board; // presets, speed, avrdude's catalogue, Detect
};
