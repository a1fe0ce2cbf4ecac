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

class PortDetailsSource;
class QAction;
class QMainWindow;
class QMenu;

namespace Ui {
class MainWindow;
}

// The application controller: creates and tracks the sessions, holds the development package
// path, keeps the recent files and decides whether the application may quit.
class ApplicationDelegate : public QObject, public SessionHost
{
    Q_OBJECT
public:
    // The services outlive the controller. The watch gives the hot-plug hints (none: the port
    // monitor enumerates only when triggered). Without a details source the system's is used.
    ApplicationDelegate(Dialogs *dialogs,
                        PortRegistry *registry,
                        std::unique_ptr<PortWatch> watch = nullptr,
                        PortDetailsSource *details = nullptr);
    ~ApplicationDelegate() override;

    static constexpr int startupDelayMilliseconds = Timings::startupDelayMilliseconds;

    void awakeFromNib();
    void openSession();
    Dode *newSession();
    Dode *openPath(const QString &path);
    void open();
    bool applicationOpenFile(const QString &path);
    // Files handed over by a later launch, opened as the desktop's open request opens them; no
    // files asks for a new session, as a launch without files makes one. The program then comes
    // to the front.
    void openHandedOver(const QStringList &paths);
    void openSerialPortView();
    void useCrossPack();
    void save();
    void saveAs();
    bool applicationShouldTerminate();
    // File ▸ Quit and the last window closing: ask, then end the event loop.
    void requestQuit();

    // SessionHost
    void dodeBecameActive(Dode *dode) override;
    void dodeClosing(Dode *dode) override;
    void addToRecentFiles(const QString &path) override;
    void installMenus(QMenuBar *menuBar) override;

    // Recent files menu.
    void updateRecentMenu();
    void recentFile(const QString &path);
    void clearRecentMenu();
    void menuNeedsUpdate(QMenu *menu);

    // Port hot-plug: every open session rebuilds its port pop-ups, the port list tells what came
    // and went.
    void startNotification();
    void stopNotification();
    void portsChanged(const PortChange &change);
    PortMonitor &portMonitor() { return m_portMonitor; }
    PortEventGate &portEventGate() { return m_portGate; }

    const QList<Dode *> &dudes() const { return m_dudes; }
    const QList<Dode *> &recentDudes() const { return m_recentDudes; }
    Dode *activeDode() const { return m_activeDode; }
    const QStringList &recentFiles() const { return m_recentFiles.files(); }
    bool openedFromFile() const { return m_openedFromFile; }
    QMainWindow *mainWindow() const { return m_mainWindow.get(); }
    Ui::MainWindow *ui() const { return m_ui.get(); }

private:
    void createActions();
    QString packageText() const;
    bool refuseQuitWhileRunning();
    Dode *runningClosedSession() const;

    SessionServices m_services;
    std::unique_ptr<PortDetailsSource> m_ownPortDetails;
    QList<Dode *> m_dudes;
    QList<Dode *> m_recentDudes;
    QList<QPointer<Dode>> m_closing; // closed sessions whose run has not ended yet
    RecentFiles m_recentFiles;
    int m_uniqueCount = 1;
    Dode *m_activeDode = nullptr;
    bool m_openedFromFile = false;
    bool m_quitWhenIdle = false;

    std::unique_ptr<QMainWindow> m_mainWindow;
    std::unique_ptr<Ui::MainWindow> m_ui;
    QMenu *m_recentMenu = nullptr; // the main window's; each window has its own copy

    QAction *m_newAction = nullptr;
    QAction *m_openAction = nullptr;
    QAction *m_saveAction = nullptr;
    QAction *m_saveAsAction = nullptr;
    QAction *m_closeAction = nullptr;
    QAction *m_quitAction = nullptr;
    QAction *m_portListAction = nullptr;
    QAction *m_showMainAction = nullptr;

    // Held by every alert, panel and port search, and by the handling of a port event.
    PortEventGate m_portGate;
    GatedDialogs m_gatedDialogs;
    PortMonitor m_portMonitor;
};
