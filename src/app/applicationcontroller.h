#pragma once

#include "app/gateddialogs.h"
#include "app/recentfiles.h"
#include "platform/constants.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/portwatch.h"
#include "session/sessionhost.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class HelpMenu;
class PackageWindow;
class PortDetailsSource;
class QAction;
class QMainWindow;
class QMenu;

namespace Ui {
class MainWindow;
}

// The application controller: creates and tracks the sessions, holds the development package
// path, keeps the recent files and decides whether the application may quit.
class ApplicationController : public QObject, public SessionHost
{
    Q_OBJECT
public:
    // The services outlive the controller. The watch gives the hot-plug hints (none: the port
    // monitor enumerates only when triggered). Without a details source the system's is used.
    ApplicationController(Dialogs *dialogs,
                          PortRegistry *registry,
                          std::unique_ptr<PortWatch> watch = nullptr,
                          PortDetailsSource *details = nullptr);
    ~ApplicationController() override;

    static constexpr int startupDelayMilliseconds = Timings::startupDelayMilliseconds;

    void setUpAfterLoad();
    void openSession();
    SessionController *newSession();
    SessionController *openPath(const QString &path);
    void open();
    bool openFile(const QString &path);
    // Opens each file; those that cannot be opened are told in one alert that lists them (the
    // command line's files, a hand-over's).
    void openFiles(const QStringList &paths);
    // Files handed over by a later launch, opened as the desktop's open request opens them; no
    // files asks for a new session, as a launch without files makes one. The program then comes
    // to the front.
    void openHandedOver(const QStringList &paths);
    void showPortList();
    void save();
    void saveAs();
    bool mayQuit();
    // File ▸ Quit and the last window closing: ask, then end the event loop.
    void requestQuit();

    // SessionHost
    void sessionActivated(SessionController *controller) override;
    void sessionClosing(SessionController *controller) override;
    void addToRecentFiles(const QString &path) override;
    void installMenus(QMenuBar *menuBar) override;

    // Recent files menu.
    void updateRecentMenu();
    void recentFile(const QString &path);
    void clearRecentMenu();
    void fillRecentMenu(QMenu *menu);

    // Port hot-plug: every open session rebuilds its port pop-ups, the port list tells what came
    // and went.
    void startPortMonitoring();
    void stopPortMonitoring();
    void portsChanged(const PortChange &change);
    PortMonitor &portMonitor() { return m_portMonitor; }
    PortEventGate &portEventGate() { return m_portGate; }

    const QList<SessionController *> &sessions() const { return m_sessions; }
    const QList<SessionController *> &sessionsByActivation() const
    {
        return m_sessionsByActivation;
    }
    SessionController *activeSession() const { return m_activeSession; }
    const QStringList &recentFiles() const { return m_recentFiles.files(); }
    bool openedFromFile() const { return m_openedFromFile; }
    // The "Flashkit" window, once set up.
    PackageWindow *packageWindow() const { return m_packageWindow.get(); }
    QMainWindow *mainWindow() const;
    Ui::MainWindow *ui() const;

private:
    void createActions();
    // Opens the file, or adds the path and the reason to failures.
    SessionController *openOrNote(const QString &path, QStringList &failures);
    void alertCouldNotOpen(const QStringList &failures);
    // The only session, when it is untitled and nothing has been done in it.
    SessionController *soleUntouchedUntitled() const;
    QString packageText() const;
    bool refuseQuitWhileRunning();
    SessionController *runningClosedSession() const;

    SessionServices m_services;
    std::unique_ptr<PortDetailsSource> m_ownPortDetails;
    QList<SessionController *> m_sessions;
    QList<SessionController *> m_sessionsByActivation;
    QList<QPointer<SessionController>> m_closing; // closed sessions whose run has not ended yet
    RecentFiles m_recentFiles;
    int m_uniqueCount = 1;
    SessionController *m_activeSession = nullptr;
    bool m_openedFromFile = false;
    bool m_quitWhenIdle = false;

    std::unique_ptr<PackageWindow> m_packageWindow;

    QAction *m_newAction = nullptr;
    QAction *m_openAction = nullptr;
    QAction *m_saveAction = nullptr;
    QAction *m_saveAsAction = nullptr;
    QAction *m_closeAction = nullptr;
    QAction *m_quitAction = nullptr;
    QAction *m_portListAction = nullptr;
    QAction *m_showMainAction = nullptr;
    HelpMenu *m_helpMenu = nullptr;

    // Held by every alert, panel and port search, and by the handling of a port event.
    PortEventGate m_portGate;
    GatedDialogs m_gatedDialogs;
    PortMonitor m_portMonitor;
};
