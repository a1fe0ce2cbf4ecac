#pragma once

#include "model/sessiondocument.h"
#include "serial/portregistry.h"
#include "session/sessionhost.h"
#include "session/sessionsaver.h"

#include <QObject>
#include <QVariantMap>

#include <memory>
#include <optional>

class Console;
class ConsoleRunnerClient;
class PortHandOff;
class QMainWindow;
class RunFeedbackView;
class Runner;
class SessionBoard;
class SessionUsbProgrammers;
class SessionCloser;
class SessionFileChoosers;
class SessionImageBars;
class SessionRunControls;
class SessionPortMenus;
class SessionRuns;
class SessionSettingsForm;
class SessionTerminal;
class Terminal;

namespace Ui {
class SessionWindow;
} // namespace Ui

// One session: builds its window (the terminal window is made on first use) and wires the parts
// that do the work. Callers use the parts: the document and its saver, the settings form, the file
// choosers, the port menus, the runs of avrdude, the terminal, the console and the run feedback.
// What is left here is what concerns the session as a whole: its windows closing, its end, port
// events.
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

    // Deletes the session once no run of it is left (a closed session).
    void releaseWhenIdle();

    // Brings the session window to the front.
    void activate();
    // Ports came or went: both port menus from the event's fresh enumeration, choices kept by
    // title, the board followed to its new name, an alert for each selected port that vanished.
    // The flag (true for an arrival) is not needed.
    void serialPortsChanged(bool added, const QList<SerialPort> &ports);

    SessionDocument &document() { return m_document; }
    const SessionDocument &document() const { return m_document; }
    SessionSaver &saver() const { return *m_saver; }
    // Whether the windows may close, and the session's end when the application quits.
    SessionCloser &closer() const { return *m_closer; }
    SessionSettingsForm &settingsForm() const { return *m_settingsForm; }
    SessionFileChoosers &fileChoosers() const { return *m_fileChoosers; }
    SessionPortMenus &portMenus() const { return *m_portMenus; }
    SessionRuns &runs() const { return *m_runs; }
    PortHandOff &portHandOff() const;
    SessionTerminal &sessionTerminal() const { return *m_sessionTerminal; }
    // The terminal's view and window, made when first asked for (see SessionTerminal).
    Terminal *terminal() const;
    Console &console() const { return *m_console; }
    Runner &runner() const { return *m_runner; }
    RunFeedbackView &feedback() const { return *m_feedback; }
    const QString &packagePath() const { return m_packagePath; }
    QMainWindow *window() const { return m_window.get(); }
    QMainWindow *terminalWindow() const;
    SessionImageBars &imageBars() const { return *m_imageBars; }
    Ui::SessionWindow *ui() const { return m_ui.get(); }

private:
    SessionController(SessionDocument document,
                      const QString &package,
                      const SessionServices &services);

    void loadLayout();
    void setUpAfterLoad();
    void connectControls();
    void createRuns();
    // Following the board at a new port, told in the console and on the status line.
    void boardFollowed(const QString &message);

    SessionDocument m_document;
    QString m_packagePath;
    bool m_releaseWhenIdle = false;
    QString m_noticeAtOpen; // what following the board said before the status line existed
    SessionServices m_services;

    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<Ui::SessionWindow> m_ui;
    // Before the terminal, which reads the port table.
    std::unique_ptr<SessionPortMenus> m_portMenus;
    std::unique_ptr<SessionSettingsForm> m_settingsForm;
    std::unique_ptr<SessionFileChoosers> m_fileChoosers;
    std::unique_ptr<SessionSaver> m_saver;
    std::unique_ptr<SessionTerminal> m_sessionTerminal;
    std::unique_ptr<Console> m_console;
    std::shared_ptr<ConsoleRunnerClient> m_runnerClient;
    std::unique_ptr<Runner> m_runner;
    std::unique_ptr<RunFeedbackView> m_feedback;
    std::unique_ptr<SessionRuns> m_runs;
    std::unique_ptr<SessionBoard> m_board; // presets, speed, avrdude's catalogue, Detect
    std::unique_ptr<SessionUsbProgrammers> m_usbProgrammers; // the Port tab's USB row
    std::unique_ptr<SessionRunControls> m_runControls;
    std::unique_ptr<SessionCloser> m_closer;
    std::unique_ptr<SessionImageBars> m_imageBars; // how the images sit in the part
};
