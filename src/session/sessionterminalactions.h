#pragma once

#include <QObject>
#include <QVariantMap>

class Dialogs;
class QAction;
class QMainWindow;
class QToolBar;
class SendBar;
class SessionTerminal;
class Terminal;

// The terminal window's own controls around the view: a tool bar (local echo, reconnect, hex view,
// timestamps, clear, copy all) and the send bar under the view, with the settings they keep in the
// session.
class SessionTerminalActions : public QObject
{
    Q_OBJECT
public:
    SessionTerminalActions(QMainWindow *window,
                           Terminal *terminal,
                           SendBar *sendBar,
                           SessionTerminal *sessionTerminal,
                           Dialogs *dialogs);

    QAction *localEcho() const { return m_localEcho; }
    QAction *reconnect() const { return m_reconnect; }
    QAction *hexView() const { return m_hexView; }
    QAction *timestamps() const { return m_timestamps; }
    QAction *clear() const { return m_clear; }
    // Checked while the terminal logs to a file the user chose.
    QAction *logToFile() const { return m_log; }
    QAction *copyAll() const { return m_copyAll; }
    SendBar *sendBar() const { return m_sendBar; }

    // Each setting is absent from the dictionary while it has its default: local echo on, the
    // send bar's line ending as "Terminal Send CRLF" types Return (CR LF or CR), hex sending,
    // hex view and timestamps off.
    void showSettings(const QVariantMap &dictionary);
    void storeSettings(QVariantMap &dictionary) const;

private:
    QMainWindow *m_window;
    Terminal *m_terminal;
    SendBar *m_sendBar;
    SessionTerminal *m_sessionTerminal;
    QToolBar *m_toolBar;
    QAction *m_localEcho;
    QAction *m_reconnect;
    QAction *m_hexView;
    QAction *m_timestamps;
    QAction *m_clear;
    QAction *m_copyAll;
    QAction *m_log;
    Dialogs *m_dialogs;

    void logToggled(bool on);
};
