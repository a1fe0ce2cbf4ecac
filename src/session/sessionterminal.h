#pragma once

#include "model/linesettings.h"
#include "serial/portregistry.h"
#include "session/sessioncontrols.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>

class Dialogs;
class PortTable;
class QCheckBox;
class QComboBox;
class QMainWindow;
class QTabWidget;
class QWidget;
class SessionTerminalActions;
class SessionTerminalWindow;
class Terminal;

// A session's serial terminal: opens the Terminal view on the port chosen in the Terminal tab,
// keeps the tab's open button and close message in step with it, and names its window after the
// session and the port.
class SessionTerminal : public QObject
{
    Q_OBJECT
public:
    // The widgets it works on; all belong to the session and outlive this object.
    struct Controls
    {
        QWidget *sessionWindow = nullptr;
        QTabWidget *tabMenu = nullptr;
        QComboBox *portMenu = nullptr;
        SessionControls::LineSettingMenus lineMenus;
        QCheckBox *crlf = nullptr;
        QWidget *openButton = nullptr;
        QWidget *closeMessage = nullptr;
    };

    SessionTerminal(const Controls &controls, const PortTable &ports, Dialogs &dialogs);
    ~SessionTerminal() override;

    // The terminal window and what it holds are made the first time one of these is asked for
    // (opening the terminal asks), with the settings the session showed at open.
    QMainWindow *window();
    Terminal *view();
    // The terminal window's tool bar and send bar.
    SessionTerminalActions &actions();
    // Whether the window has been made; the window, or none, without making it.
    bool windowBuilt() const { return m_built != nullptr; }
    QMainWindow *builtWindow() const;
    // Whether the view's line is connected now; false while the window has not been made.
    bool lineConnected() const;

    static constexpr char terminalTabLabel[] = "Terminal";

    // Opens the line on the selected port with the settings of the four menus and the crlf box,
    // then shows the terminal window in front; an alert, and nothing changed, when no port is
    // selected or it would not open.
    void open();
    // Closes both directions and puts the tab's controls back; harmless when not open.
    void close();
    // From a successful open until close, also while the line is released or its input ended.
    bool opened() const { return m_opened; }

    // For a tool that needs the port for a while (an upload on the terminal's own port): the
    // line is closed but the terminal stays opened, window and all, its title saying "paused for
    // upload" until the line is open again.
    void releasePort();
    bool released() const { return m_released; }
    // Opens the line again on path (the port may have come back under another name, given as
    // name; the path's file name when empty) with the settings it was opened with, not those the
    // menus show now; false, and still released, when it would not open or the terminal is not
    // opened.
    bool reopen(const QString &path, const QString &name = QString());
    // The device path of the latest open or reopen; empty while closed.
    const QString &openPath() const { return m_path; }
    // The port's name in the menu at the latest open or reopen.
    const QString &portName() const { return m_portName; }
    // The line settings of the latest open.
    const LineSettings &openSettings() const { return m_settings; }

    // "<session> — <port>" while opened ("… (paused for upload)" while released, "…
    // (disconnected)" while the line is gone), "<session> — Terminal" otherwise.
    QString windowTitle() const;

    // The line ended under the terminal (the board was unplugged): the terminal stays opened,
    // with nothing open, until it reconnects or is closed.
    bool lineLost() const { return m_lost; }
    // Whether a lost line is reopened once its board is back (on unless the session says not).
    bool reconnects() const { return m_reconnect; }
    void setReconnects(bool on);
    // How the board on a port is told from others (empty: not known); asked at each open, while
    // the port is there.
    void setIdentitySource(std::function<QString(const QString &path)> identityOf)
    {
        m_identityOf = std::move(identityOf);
    }
    // The session's ports after a change: a lost line reopens on its board (by identity, else by
    // the same path) with the settings it was opened with. Never called during a reset.
    void portsChanged(const QList<SerialPort> &ports);
    // How long a board that is listed again may refuse to open (its permissions may still be on
    // their way) before the terminal waits for the next port change.
    static constexpr int reopenRetryMilliseconds = 50;
    static constexpr int reopenRetryLimit = 40;

    // The terminal window's own settings, in and out of the session dictionary (absent keys are
    // the defaults), and its frame ("Term Position"). While the window has not been made, the
    // settings shown are stored back as they were, and the frame is kept for the window.
    void showSettings(const QVariantMap &dictionary);
    void storeSettings(QVariantMap &dictionary) const;
    // Gives the window the frame stored in the dictionary, now or when it is made.
    void restoreFrame(const QVariantMap &dictionary);

signals:
    // A line the user reads about in the window: lost, reconnected.
    void lineStatusChanged(const QString &message);
    // The terminal window has just been made.
    void windowMade(QMainWindow *window);

private:
    SessionTerminalWindow &built();
    bool openLine(const QString &path, const LineSettings &settings);
    void updateTitle();
    void lineEnded();
    void tryReconnect();
    void say(const QString &message);

    Controls m_controls;
    const PortTable &m_ports;
    Dialogs &m_dialogs;
    bool m_opened = false;
    bool m_released = false;
    bool m_lost = false;
    bool m_reconnect = true;
    QString m_path;
    QString m_portName;
    QString m_identity; // of the board at the latest open
    LineSettings m_settings;
    std::function<QString(const QString &)> m_identityOf;
    QList<SerialPort> m_latestPorts; // as of the latest change
    QTimer m_retry;
    int m_retriesLeft = 0;
    // The settings shown at open, for the window when it is made and for storing while it is not.
    QVariantMap m_shownSettings;
    QVariantMap m_frame; // "Term Position", when the session has one
    std::unique_ptr<SessionTerminalWindow> m_built;
};
