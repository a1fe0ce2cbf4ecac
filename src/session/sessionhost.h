#pragma once

#include <QString>

class Dialogs;
class SessionController;
class PortDetailsSource;
class PortEventGate;
class PortMonitor;
class PortRegistry;
class QMenuBar;

// What a session needs of the application that owns it.
class SessionHost
{
public:
    virtual ~SessionHost() = default;
    virtual void sessionActivated(SessionController *controller) = 0;
    virtual void sessionClosing(SessionController *controller) = 0;
    virtual void addToRecentFiles(const QString &path) = 0;
    // The application's menus, added to each session window.
    virtual void installMenus(QMenuBar *menuBar) = 0;
};

// The services a session uses; they outlive every session.
struct SessionServices
{
    SessionHost *host = nullptr;
    Dialogs *dialogs = nullptr;
    PortRegistry *registry = nullptr;
    // What is behind each port; the session asks the system when none is given.
    PortDetailsSource *details = nullptr;
    // Held while a "(Dynamic)" search waits, so port events do not rebuild the menus inside it.
    PortEventGate *portGate = nullptr;
    // The application's port monitor, whose current enumeration a window opening takes.
    const PortMonitor *portMonitor = nullptr;
};
