#pragma once

#include <QObject>
#include <QVariantMap>

class Dialogs;
class FileSender;
class QAction;
class QProgressBar;
class QLineEdit;
class QPushButton;
class QMainWindow;
class QToolBar;
class SendBar;
class SessionTerminal;
class Terminal;
class TerminalPlot;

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
    // The DTR and RTS lines (raised unless the user lowers them) and a break.
    QAction *dtr() const { return m_dtr; }
    QAction *rts() const { return m_rts; }
    QAction *sendBreak() const { return m_break; }
    // Sends a file the user chooses, with its progress and a Cancel button in the status bar.
    QAction *sendFile() const { return m_sendFile; }
    FileSender &fileSender() const { return *m_fileSender; }
    QPushButton *cancelSend() const { return m_cancelSend; }
    // Gives a line just opened the DTR and RTS states the user chose.
    void lineOpened();
    // Ctrl+F: the find field in the tool bar; Return finds the next, Shift+Return the previous.
    QAction *find() const { return m_find; }
    QLineEdit *findField() const { return m_findField; }
    // Shown in the status bar while text arrived below what the user reads; scrolls to the end.
    QPushButton *newDataBelow() const { return m_newDataBelow; }
    QAction *copyAll() const { return m_copyAll; }
    SendBar *sendBar() const { return m_sendBar; }
    // The "Plot" action and the plot beside the view.
    TerminalPlot *plot() const { return m_plot; }

    // Each setting is absent from the dictionary while it has its default: local echo on, the
    // send bar's line ending as "Terminal Send CRLF" types Return (CR LF or CR), hex sending,
    // hex view and timestamps off, DTR and RTS raised.
    void showSettings(const QVariantMap &dictionary);
    void storeSettings(QVariantMap &dictionary) const;
    // The keys of those settings.
    static const QStringList &settingKeys();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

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
    QAction *m_find;
    QAction *m_dtr;
    QAction *m_rts;
    QAction *m_break;
    QAction *m_sendFile;
    FileSender *m_fileSender;
    QProgressBar *m_sendProgress;
    QPushButton *m_cancelSend;
    void chooseFileToSend();
    void applyControlLine(QAction *action, int line, const QString &name);
    QLineEdit *m_findField;
    QPushButton *m_newDataBelow;
    TerminalPlot *m_plot = nullptr;

    void logToggled(bool on);
};
