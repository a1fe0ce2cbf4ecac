#pragma once

#include "model/linesettings.h"
#include "session/sessioncontrols.h"

#include <QObject>
#include <QString>

class Dialogs;
class PortTable;
class QCheckBox;
class QComboBox;
class QMainWindow;
class QTabWidget;
class QWidget;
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
        QMainWindow *window = nullptr;
        Terminal *terminal = nullptr;
    };

    SessionTerminal(const Controls &controls, const PortTable &ports, Dialogs &dialogs);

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

    // "<session> — <port>" while opened ("… (paused for upload)" while released),
    // "<session> — Terminal" otherwise.
    QString windowTitle() const;

private:
    bool openLine(const QString &path, const LineSettings &settings);
    void updateTitle();

    Controls m_controls;
    const PortTable &m_ports;
    Dialogs &m_dialogs;
    bool m_opened = false;
    bool m_released = false;
    QString m_path;
    QString m_portName;
    LineSettings m_settings;
};
