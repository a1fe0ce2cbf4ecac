#include "sessionterminal.h"

#include "platform/dialogs.h"
#include "serial/porttable.h"
#include "terminal/terminal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QMainWindow>
#include <QTabWidget>

SessionTerminal::SessionTerminal(const Controls &controls, const PortTable &ports, Dialogs &dialogs)
    : m_controls(controls)
    , m_ports(ports)
    , m_dialogs(dialogs)
{
    // Save As renames the session; the terminal window follows.
    connect(m_controls.sessionWindow,
            &QWidget::windowTitleChanged,
            this,
            &SessionTerminal::updateTitle);
    updateTitle();
}

void SessionTerminal::open()
{
    const int index = m_controls.portMenu->currentIndex();
    if (index < 0) {
        m_dialogs.alert(QStringLiteral("Serial Port for terminal emulator not selected."),
                        QStringLiteral(
                                "Please select the serial port in the Serial Port popup menu "
                                "in the Terminal tab."));
        return;
    }
    // The menu mirrors the port table; an entry beyond it is a port that has gone away, which
    // is a port that would not open.
    const QString path = index < m_ports.count() ? m_ports.path().at(index) : QString();
    const LineSettings settings = m_controls.lineMenus.settings();
    const QString portName = m_controls.portMenu->currentText();
    if (path.isEmpty() || !openLine(path, settings)) {
        m_dialogs.alert(QStringLiteral("Cannot open terminal port."),
                        QStringLiteral("The selected terminal port would not open."));
        return;
    }
    m_opened = true;
    m_settings = settings;
    m_path = path;
    m_portName = portName;
    m_controls.terminal->setCrlfEnable(m_controls.crlf->isChecked());
    m_controls.openButton->hide();
    m_controls.closeMessage->show();
    updateTitle();

    QMainWindow *window = m_controls.window;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    m_controls.terminal->setFocus();
}

bool SessionTerminal::openLine(const QString &path, const LineSettings &settings)
{
    return m_controls.terminal->openConnections(path,
                                                int(settings.speed.value_or(0)),
                                                int(settings.dataBits.value_or(0)),
                                                int(settings.parity.value_or(0)),
                                                int(settings.stopBits.value_or(0)));
}

void SessionTerminal::close()
{
    m_controls.terminal->closeConnections();
    m_controls.closeMessage->hide();
    const QTabWidget *tabs = m_controls.tabMenu;
    if (tabs->tabText(tabs->currentIndex()) == QLatin1String(terminalTabLabel))
        m_controls.openButton->show();
    m_opened = false;
    m_released = false;
    m_path.clear();
    m_portName.clear();
    updateTitle();
}

void SessionTerminal::releasePort()
{
    if (!m_opened)
        return;
    m_controls.terminal->closeConnections();
    m_released = true;
    updateTitle();
}

bool SessionTerminal::reopen(const QString &path, const QString &name)
{
    if (!m_opened)
        return false;
    m_controls.terminal->closeConnections();
    if (!openLine(path, m_settings)) {
        m_released = true;
        updateTitle();
        return false;
    }
    m_released = false;
    m_path = path;
    m_portName = name.isEmpty() ? QFileInfo(path).fileName() : name;
    updateTitle();
    return true;
}

QString SessionTerminal::windowTitle() const
{
    const QString session = QFileInfo(m_controls.sessionWindow->windowTitle()).fileName();
    if (!m_opened)
        return tr("%1 — %2").arg(session, tr("Terminal"));
    if (m_released)
        return tr("%1 — %2 (paused for upload)").arg(session, m_portName);
    return tr("%1 — %2").arg(session, m_portName);
}

void SessionTerminal::updateTitle()
{
    m_controls.window->setWindowTitle(windowTitle());
}
