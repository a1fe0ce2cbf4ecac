/*
 * Drives a session's serial terminal window. It builds the window the first time it is asked for,
 * opens and closes the line from the Terminal tab's controls, and keeps three flags (opened,
 * released, lost) that decide the window title and whether a reconnect is tried. releasePort and
 * reopen let another tool borrow the port. When the view's input ends, lineEnded marks the line
 * lost; portsChanged and a single-shot retry timer then reopen it on the same board, matched by
 * identity or else by path. Settings and frame given before the window exists are kept, applied
 * when built() makes it, and stored back unchanged until then.
 */
#include "sessionterminal.h"

#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "serial/porttable.h"
#include "session/sessionterminalactions.h"
#include "session/sessionterminalwindow.h"
#include "terminal/terminal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QMainWindow>
#include <QScreen>
#include <QStatusBar>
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
    // Single-shot, so each failed reopen schedules at most one further try; tryReconnect restarts
    // it only while retries remain.
    m_retry.setSingleShot(true);
    m_retry.setInterval(reopenRetryMilliseconds);
    connect(&m_retry, &QTimer::timeout, this, &SessionTerminal::tryReconnect);
}

SessionTerminal::~SessionTerminal() = default;

// Makes the window once and caches it in m_built. window(), view() and actions() all go through
// here, so asking for any of them creates the window and emits windowMade.
SessionTerminalWindow &SessionTerminal::built()
{
    if (m_built)
        return *m_built;
    m_built = std::make_unique<SessionTerminalWindow>(this, &m_dialogs);
    // The view's inputEnded is how an unplugged board is noticed; lineEnded turns it into the lost
    // state.
    connect(m_built->view(), &Terminal::inputEnded, this, &SessionTerminal::lineEnded);
    QMainWindow *window = m_built->window();
    // Shrinks the default size to the screen's available area when the window reports a screen,
    // before any stored frame is applied.
    if (const QScreen *screen = window->screen())
        window->resize(window->size().boundedTo(screen->availableGeometry().size()));
    // m_frame holds the frame passed to restoreFrame before the window existed.
    SessionControls::restoreFrame(window, m_frame, SessionKeys::terminalWindowFrame);
    // A Return's line ending follows the crlf box as it is now, unless the session chose one.
    QVariantMap settings = m_shownSettings;
    settings.insert(SessionKeys::terminalSendCrlf, m_controls.crlf->isChecked());
    m_built->actions().showSettings(settings);
    updateTitle();
    // Emitted only after settings and title are in place, so listeners receive a finished window.
    emit windowMade(m_built->window());
    return *m_built;
}

QMainWindow *SessionTerminal::window()
{
    return built().window();
}

Terminal *SessionTerminal::view()
{
    return built().view();
}

SessionTerminalActions &SessionTerminal::actions()
{
    return built().actions();
}

QMainWindow *SessionTerminal::builtWindow() const
{
    return m_built ? m_built->window() : nullptr;
}

bool SessionTerminal::lineConnected() const
{
    return m_built && m_built->view()->connected();
}

void SessionTerminal::open()
{
    const int index = m_controls.portMenu->currentIndex();
    // QComboBox gives -1 when nothing is selected or the menu is empty.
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
    say(QString()); // what the window said of an earlier line
    // With an empty path, openLine is never reached and the window is not built; a real path that
    // fails to open has already built the window through view().
    if (path.isEmpty() || !openLine(path, settings)) {
        m_dialogs.alert(QStringLiteral("Cannot open terminal port."),
                        QStringLiteral("The selected terminal port would not open."));
        return;
    }
    // These fields change only after a successful open, so a failed attempt leaves the previous
    // path, name and settings as they were.
    m_opened = true;
    m_lost = false;
    // reopen uses these stored settings, so a reconnect keeps the settings of this open even if
    // the menus change afterwards.
    m_settings = settings;
    m_path = path;
    m_portName = portName;
    // Captured here for tryReconnect, which prefers matching the board by this identity over
    // matching by path.
    m_identity = m_identityOf ? m_identityOf(path) : QString();
    view()->setCrlfEnable(m_controls.crlf->isChecked());
    m_controls.openButton->hide();
    m_controls.closeMessage->show();
    updateTitle();

    QMainWindow *shown = window();
    // Clears only the minimized bit, so a maximized or full-screen state survives the show.
    shown->setWindowState(shown->windowState() & ~Qt::WindowMinimized);
    shown->show();
    shown->raise();
    shown->activateWindow();
    view()->setFocus();
}

bool SessionTerminal::openLine(const QString &path, const LineSettings &settings)
{
    // Any line setting left unset is passed as 0.
    const bool opened = view()->openConnections(path,
                                                int(settings.speed.value_or(0)),
                                                int(settings.dataBits.value_or(0)),
                                                int(settings.parity.value_or(0)),
                                                int(settings.stopBits.value_or(0)));
    // Lets the actions apply any lowered DTR or RTS to the freshly opened line.
    if (opened)
        actions().lineOpened();
    return opened;
}

void SessionTerminal::close()
{
    // Never builds the window; with no window there is no line to close.
    if (m_built)
        m_built->view()->closeConnections();
    m_controls.closeMessage->hide();
    const QTabWidget *tabs = m_controls.tabMenu;
    // The open button comes back only while the Terminal tab is the one shown, compared by its tab
    // text.
    if (tabs->tabText(tabs->currentIndex()) == QLatin1String(terminalTabLabel))
        m_controls.openButton->show();
    // With all three flags cleared and the timer stopped, a pending retry or a later portsChanged
    // finds nothing to do.
    m_opened = false;
    m_released = false;
    m_lost = false;
    m_retry.stop();
    say(QString());
    m_path.clear();
    m_portName.clear();
    updateTitle();
}

void SessionTerminal::releasePort()
{
    if (!m_opened)
        return;
    view()->closeConnections();
    // While released, lineEnded ignores an end of input and tryReconnect stands aside.
    m_released = true;
    // The hand-off gives the line back now, not the wait for a lost board.
    m_lost = false;
    m_retry.stop();
    updateTitle();
}

bool SessionTerminal::reopen(const QString &path, const QString &name)
{
    if (!m_opened)
        return false;
    // The old line is closed before the new open.
    view()->closeConnections();
    // On failure the terminal stays opened but released; tryReconnect turns this back into lost so
    // it can keep trying.
    if (!openLine(path, m_settings)) {
        m_released = true;
        updateTitle();
        return false;
    }
    m_released = false;
    m_lost = false;
    m_retry.stop();
    m_path = path;
    // For example, path "/dev/ttyUSB0" with an empty name gives "ttyUSB0".
    m_portName = name.isEmpty() ? QFileInfo(path).fileName() : name;
    if (m_identityOf) {
        // The board's identity is kept when the port cannot tell it now.
        if (const QString identity = m_identityOf(path); !identity.isEmpty())
            m_identity = identity;
    }
    updateTitle();
    return true;
}

void SessionTerminal::lineEnded()
{
    // An end of input after close, or while the port is handed off, is not a loss.
    if (!m_opened || m_released)
        return;
    m_lost = true;
    updateTitle();
    say(m_reconnect ? tr("%1 is gone; the terminal reconnects when it is back.").arg(m_portName)
                    : tr("%1 is gone.").arg(m_portName));
}

void SessionTerminal::setReconnects(bool on)
{
    m_reconnect = on;
    // Turning it on while lost tries at once against the last port list, without resetting the
    // retry budget.
    if (!on)
        m_retry.stop();
    else if (m_lost)
        tryReconnect();
}

void SessionTerminal::portsChanged(const QList<SerialPort> &ports)
{
    // Kept even when nothing is lost, so a later setReconnects(true) or the retry timer has a list
    // to search.
    m_latestPorts = ports;
    if (m_lost && m_reconnect) {
        // Each port change gives a fresh budget of one immediate try plus up to reopenRetryLimit
        // timed retries; with 40 retries 50 ms apart, that is about 2 s of retrying.
        m_retriesLeft = reopenRetryLimit;
        tryReconnect();
    }
}

void SessionTerminal::tryReconnect()
{
    // Reached from the timer, portsChanged and setReconnects, so each call rechecks that a
    // reconnect is still wanted.
    if (!m_opened || !m_lost || m_released || !m_reconnect)
        return;
    const SerialPort *found = nullptr;
    for (const SerialPort &port : std::as_const(m_latestPorts)) {
        // With an identity, only the board itself: another board may have taken its name.
        const bool match = m_identity.isEmpty() || !m_identityOf
                                   ? port.path == m_path
                                   : m_identityOf(port.path) == m_identity;
        if (match) {
            found = &port;
            break;
        }
    }
    // With no match, the timer is not restarted; the next portsChanged tries again.
    if (!found)
        return;
    // Copies the entry so its path and name don't refer into m_latestPorts while reopen runs.
    const SerialPort port = *found;
    if (!reopen(port.path, port.name)) {
        // reopen left the line released. Setting it back to lost lets the timer and later port
        // changes pass the guard at the top.
        m_lost = true;
        m_released = false;
        updateTitle();
        // Post-decrement: starting from 40, the timer is started 40 more times; at 0 the count
        // drops to -1 and no retry is started.
        if (m_retriesLeft-- > 0)
            m_retry.start();
        return;
    }
    say(tr("Reconnected to %1.").arg(m_portName));
}

void SessionTerminal::say(const QString &message)
{
    // The status bar is used only once the window exists, but the signal is always emitted; an
    // empty message means cleared.
    if (QMainWindow *window = builtWindow()) {
        if (message.isEmpty())
            window->statusBar()->clearMessage();
        else
            window->statusBar()->showMessage(message);
    }
    emit lineStatusChanged(message);
}

void SessionTerminal::showSettings(const QVariantMap &dictionary)
{
    // Reconnect is on when the key is absent.
    setReconnects(SessionSettings::boolValue(dictionary, SessionKeys::terminalReconnect, true));
    // Only the window's own keys are kept, so storeSettings can write them back as they were while
    // the window has not been made.
    m_shownSettings.clear();
    for (const QString &key : SessionTerminalActions::settingKeys()) {
        if (dictionary.contains(key))
            m_shownSettings.insert(key, dictionary.value(key));
    }
    if (m_built)
        m_built->actions().showSettings(dictionary);
}

void SessionTerminal::storeSettings(QVariantMap &dictionary) const
{
    // Reconnect leaves a key only when off, since on is the default.
    if (m_reconnect)
        dictionary.remove(SessionKeys::terminalReconnect);
    else
        dictionary.insert(SessionKeys::terminalReconnect, false);
    if (m_built) {
        m_built->actions().storeSettings(dictionary);
        return;
    }
    // Nobody could change them: they go back as they were shown.
    for (const QString &key : SessionTerminalActions::settingKeys()) {
        if (m_shownSettings.contains(key))
            dictionary.insert(key, m_shownSettings.value(key));
        else
            dictionary.remove(key);
    }
}

void SessionTerminal::restoreFrame(const QVariantMap &dictionary)
{
    // Cleared first, so a dictionary without a frame drops one kept from earlier.
    m_frame.clear();
    if (dictionary.contains(SessionKeys::terminalWindowFrame))
        m_frame.insert(SessionKeys::terminalWindowFrame,
                       dictionary.value(SessionKeys::terminalWindowFrame));
    if (m_built)
        SessionControls::restoreFrame(m_built->window(), m_frame, SessionKeys::terminalWindowFrame);
}

QString SessionTerminal::windowTitle() const
{
    // Only the file-name part of the session window's title is used, so "/work/board.ses" gives
    // "board.ses".
    const QString session = QFileInfo(m_controls.sessionWindow->windowTitle()).fileName();
    if (!m_opened)
        return tr("%1 — %2").arg(session, tr("Terminal"));
    // Released and lost can both hold after a failed reopen of a lost line; paused wins because it
    // is checked first.
    if (m_released)
        return tr("%1 — %2 (paused for upload)").arg(session, m_portName);
    if (m_lost)
        return tr("%1 — %2 (disconnected)").arg(session, m_portName);
    return tr("%1 — %2").arg(session, m_portName);
}

void SessionTerminal::updateTitle()
{
    if (m_built)
        m_built->window()->setWindowTitle(windowTitle());
}
