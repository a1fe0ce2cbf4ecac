/*
 * Builds the terminal window's tool bar, status-bar widgets and find field. It wires each action
 * to the Terminal view, its serial line, its log, a FileSender or the plot, and wires the
 * reconnect toggle to SessionTerminal. showSettings and storeSettings map the checked states to
 * session dictionary keys, writing a key only when its value differs from the default; settingKeys
 * lists those keys so SessionTerminal can carry them while the window does not exist. DTR and RTS
 * follow their actions only while the line's output is connected, and lineOpened applies lowered
 * ones after each open. Logging and file sending get paths and alerts from Dialogs and report in
 * the status bar.
 */
#include "sessionterminalactions.h"

#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "session/sessionterminal.h"
#include "terminal/filesender.h"
#include "terminal/sendbar.h"
#include "terminal/terminal.h"
#include "terminal/terminallog.h"
#include "terminal/terminalplot.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QToolBar>

#include <sys/ioctl.h>

namespace {

// Used by both showSettings and storeSettings, so a line ending equal to this default is neither
// read from nor written under its own key.
SendBar::Ending defaultEnding(const QVariantMap &dictionary)
{
    // A Return typed into the view sends CR LF while "Terminal Send CRLF" is on, CR otherwise.
    return SessionSettings::boolValue(dictionary, SessionKeys::terminalSendCrlf, true)
                   ? SendBar::Ending::CrLf
                   : SendBar::Ending::Cr;
}

} // namespace

// There is no QObject parent. Members are initialized in header order, and m_toolBar is declared
// before the actions taken from it, which is what makes m_toolBar->addAction valid in these
// initializers.
SessionTerminalActions::SessionTerminalActions(QMainWindow *window,
                                               Terminal *terminal,
                                               SendBar *sendBar,
                                               SessionTerminal *sessionTerminal,
                                               Dialogs *dialogs)
    : QObject(nullptr)
    , m_window(window)
    , m_terminal(terminal)
    , m_sendBar(sendBar)
    , m_sessionTerminal(sessionTerminal)
    , m_toolBar(new QToolBar(tr("Terminal"), window))
    , m_localEcho(m_toolBar->addAction(tr("Local Echo")))
    , m_reconnect(m_toolBar->addAction(tr("Reconnect")))
    , m_hexView(m_toolBar->addAction(tr("Hex View")))
    , m_timestamps(m_toolBar->addAction(tr("Timestamps")))
    , m_clear(m_toolBar->addAction(tr("Clear")))
    , m_copyAll(m_toolBar->addAction(tr("Copy All")))
    , m_log(m_toolBar->addAction(tr("Log…")))
    , m_dialogs(dialogs)
{
    m_toolBar->setObjectName(QStringLiteral("terminalToolBar"));
    m_toolBar->setMovable(false);
    window->addToolBar(Qt::TopToolBarArea, m_toolBar);

    m_localEcho->setCheckable(true);
    // Starts on, the same default showSettings uses when the key is absent.
    m_localEcho->setChecked(true);
    m_localEcho->setToolTip(tr("Show what is typed and sent; off when the board echoes it"));
    connect(m_localEcho, &QAction::toggled, terminal, &Terminal::setLocalEcho);

    m_reconnect->setCheckable(true);
    // Mirrors SessionTerminal and toggling calls setReconnects. Storing this setting is left to
    // SessionTerminal; storeSettings here never writes it.
    m_reconnect->setChecked(sessionTerminal->reconnects());
    m_reconnect->setToolTip(tr("Reopen the line when the unplugged board is back"));
    connect(m_reconnect, &QAction::toggled, sessionTerminal, &SessionTerminal::setReconnects);

    m_hexView->setCheckable(true);
    m_hexView->setToolTip(tr("Show received bytes as hex and ASCII, 16 to a row"));
    connect(m_hexView, &QAction::toggled, terminal, &Terminal::setHexView);
    m_timestamps->setCheckable(true);
    m_timestamps->setToolTip(tr("Show the time each received line was read"));
    connect(m_timestamps, &QAction::toggled, terminal, &Terminal::setTimestamps);

    m_clear->setToolTip(tr("Remove everything shown"));
    connect(m_clear, &QAction::triggered, terminal, &Terminal::clearScrollback);
    m_copyAll->setToolTip(tr("Copy everything shown"));
    connect(m_copyAll, &QAction::triggered, terminal, [terminal] {
        // Flushes received data into the view before copying the text.
        terminal->flushReceived();
        QApplication::clipboard()->setText(terminal->toPlainText());
    });

    m_log->setCheckable(true);
    m_log->setToolTip(tr("Append what is received and sent to a file"));
    connect(m_log, &QAction::toggled, this, &SessionTerminalActions::logToggled);
    // On a log failure the action is unchecked with its signals blocked, so logToggled does not
    // run and stop the log or ask for a path again.
    connect(&terminal->log(), &TerminalLog::failed, this, [this](const QString &message) {
        const QSignalBlocker blocker(m_log);
        m_log->setChecked(false);
        m_window->statusBar()->showMessage(message);
    });

    m_toolBar->addSeparator();
    m_dtr = m_toolBar->addAction(tr("DTR"));
    m_rts = m_toolBar->addAction(tr("RTS"));
    m_break = m_toolBar->addAction(tr("Break"));
    // Both start raised, the defaults showSettings uses and the state lineOpened assumes for a
    // fresh line.
    for (QAction *control : {m_dtr, m_rts}) {
        control->setCheckable(true);
        control->setChecked(true);
    }
    m_dtr->setToolTip(tr("Data Terminal Ready: raised while checked (many boards reset when "
                         "it is lowered and raised)"));
    m_rts->setToolTip(tr("Request To Send: raised while checked"));
    m_break->setToolTip(
            tr("Send a break (the line held low for %1 ms)").arg(SerialLine::breakMilliseconds));
    // A toggle reaches the line at once when it is open; otherwise lineOpened applies it later.
    connect(m_dtr, &QAction::toggled, this, [this] {
        applyControlLine(m_dtr, TIOCM_DTR, QStringLiteral("DTR"));
    });
    connect(m_rts, &QAction::toggled, this, [this] {
        applyControlLine(m_rts, TIOCM_RTS, QStringLiteral("RTS"));
    });
    connect(m_break, &QAction::triggered, this, [this] {
        // A false return from sendBreak is shown for 3000 ms.
        if (!m_terminal->line().sendBreak())
            m_window->statusBar()->showMessage(tr("This port takes no break."), 3000);
    });

    m_sendFile = m_toolBar->addAction(tr("Send File…"));
    m_sendFile->setToolTip(tr("Send the bytes of a file, paced to the line's speed"));
    // Parented to this object.
    m_fileSender = new FileSender(this);
    m_sendProgress = new QProgressBar(window->statusBar());
    m_sendProgress->setMaximumWidth(160);
    m_sendProgress->hide();
    m_cancelSend = new QPushButton(tr("Cancel"), window->statusBar());
    m_cancelSend->hide();
    window->statusBar()->addPermanentWidget(m_sendProgress);
    window->statusBar()->addPermanentWidget(m_cancelSend);
    connect(m_sendFile, &QAction::triggered, this, &SessionTerminalActions::chooseFileToSend);
    // The plot of received numbers, beside the view.
    m_plot = new TerminalPlot(window, m_toolBar, terminal, dialogs);
    connect(m_cancelSend, &QPushButton::clicked, m_fileSender, &FileSender::cancel);
    connect(m_fileSender, &FileSender::progress, this, [this](qint64 sent, qint64 total) {
        // In per mille: a file may be larger than the bar's int range.
        m_sendProgress->setRange(0, 1000);
        // For example, 512 of 2048 bytes gives 250; a total of 0 shows a full bar.
        m_sendProgress->setValue(total > 0 ? int(sent * 1000 / total) : 1000);
    });
    // A false ok with an empty error means cancelled; otherwise the error is shown. In every case
    // the bar and Cancel hide and Send File is enabled again.
    connect(m_fileSender, &FileSender::finished, this, [this](bool ok, const QString &error) {
        m_sendProgress->hide();
        m_cancelSend->hide();
        m_sendFile->setEnabled(true);
        m_window->statusBar()->showMessage(ok                ? tr("File sent.")
                                           : error.isEmpty() ? tr("Sending cancelled.")
                                                             : tr("Sending stopped: %1").arg(error),
                                           5000);
    });

    m_findField = new QLineEdit(m_toolBar);
    m_findField->setPlaceholderText(tr("Find"));
    m_findField->setClearButtonEnabled(true);
    m_findField->setMaximumWidth(200);
    m_toolBar->addWidget(m_findField);
    // A window-level action rather than a tool-bar one, so the platform's Find shortcut works
    // wherever focus is in this window.
    m_find = new QAction(tr("Find"), window);
    m_find->setShortcut(QKeySequence::Find);
    m_find->setShortcutContext(Qt::WindowShortcut);
    window->addAction(m_find);
    connect(m_find, &QAction::triggered, m_findField, [this] {
        m_findField->setFocus(Qt::ShortcutFocusReason);
        m_findField->selectAll();
    });
    // Return and Shift+Return in the field are handled by eventFilter.
    m_findField->installEventFilter(this);

    m_newDataBelow = new QPushButton(tr("New data below ↓"), window->statusBar());
    m_newDataBelow->setFlat(true);
    m_newDataBelow->hide();
    window->statusBar()->addPermanentWidget(m_newDataBelow);
    connect(m_newDataBelow, &QPushButton::clicked, terminal, &Terminal::scrollToEnd);
    // The view shows and hides the button itself through unseenOutputChanged.
    connect(terminal, &Terminal::unseenOutputChanged, m_newDataBelow, &QWidget::setVisible);

    // Without a send bar, only the tool bar is wired, and the send-bar settings are skipped in
    // showSettings and storeSettings.
    if (sendBar) {
        connect(sendBar,
                &SendBar::send,
                terminal,
                [terminal](const QByteArray &bytes, const QString &shown) {
                    terminal->sendBytes(bytes, shown);
                });
    }
}

// Each setChecked fires its action's handler, so the view, the DTR and RTS lines and the reconnect
// state follow the dictionary at once; an absent key gives the default.
void SessionTerminalActions::showSettings(const QVariantMap &dictionary)
{
    m_localEcho->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalLocalEcho, true));
    // Mirrored rather than read, because SessionTerminal reads its own key before passing the
    // dictionary on.
    m_reconnect->setChecked(m_sessionTerminal->reconnects());
    m_hexView->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalHexView, false));
    m_timestamps->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalTimestamps, false));
    m_dtr->setChecked(SessionSettings::boolValue(dictionary, SessionKeys::terminalDtr, true));
    m_rts->setChecked(SessionSettings::boolValue(dictionary, SessionKeys::terminalRts, true));
    m_plot->showSettings(dictionary);
    if (!m_sendBar)
        return;
    // A recognised ending name wins; when endingFromName gives none, the ending falls back to CR
    // LF or CR from "Terminal Send CRLF".
    const std::optional<SendBar::Ending> ending = SendBar::endingFromName(
            SessionSettings::stringValue(dictionary, SessionKeys::terminalLineEnding));
    m_sendBar->setEnding(ending.value_or(defaultEnding(dictionary)));
    m_sendBar->setHexMode(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalSendHex, false));
}

void SessionTerminalActions::storeSettings(QVariantMap &dictionary) const
{
    // For example, with local echo off and the key absent, false is inserted; when local echo is
    // turned back on, the key is removed, since true is the default.
    const auto storeFlag = [&dictionary](const QString &key, bool value, bool byDefault) {
        // A value of another kind that reads the same ("NO") stays as the file had it.
        if (dictionary.contains(key)
            && SessionSettings::boolValue(dictionary, key, !value) == value)
            return;
        if (value == byDefault)
            dictionary.remove(key);
        else
            dictionary.insert(key, value);
    };
    storeFlag(SessionKeys::terminalLocalEcho, m_localEcho->isChecked(), true);
    storeFlag(SessionKeys::terminalHexView, m_hexView->isChecked(), false);
    storeFlag(SessionKeys::terminalTimestamps, m_timestamps->isChecked(), false);
    storeFlag(SessionKeys::terminalDtr, m_dtr->isChecked(), true);
    storeFlag(SessionKeys::terminalRts, m_rts->isChecked(), true);
    m_plot->storeSettings(dictionary);
    if (!m_sendBar)
        return;
    storeFlag(SessionKeys::terminalSendHex, m_sendBar->hexMode(), false);
    // Compared with the default computed from the same dictionary, so the ending key is dropped
    // whenever it says nothing beyond "Terminal Send CRLF".
    if (m_sendBar->ending() == defaultEnding(dictionary))
        dictionary.remove(SessionKeys::terminalLineEnding);
    else
        dictionary.insert(SessionKeys::terminalLineEnding,
                          SendBar::endingName(m_sendBar->ending()));
}

// Includes the plot's two keys, which m_plot shows and stores. Reconnect is not among them,
// because SessionTerminal handles it separately.
const QStringList &SessionTerminalActions::settingKeys()
{
    static const QStringList keys{SessionKeys::terminalLocalEcho,
                                  SessionKeys::terminalHexView,
                                  SessionKeys::terminalTimestamps,
                                  SessionKeys::terminalDtr,
                                  SessionKeys::terminalRts,
                                  SessionKeys::terminalSendHex,
                                  SessionKeys::terminalLineEnding,
                                  SessionKeys::terminalPlotShown,
                                  SessionKeys::terminalPlotWindow};
    return keys;
}

void SessionTerminalActions::logToggled(bool on)
{
    TerminalLog &log = m_terminal->log();
    if (!on) {
        log.stop();
        return;
    }
    // Without Dialogs there is no path, which is handled like a cancelled choice.
    const std::optional<QString> path = m_dialogs
                                                ? m_dialogs->chooseSavePath(tr("Log Terminal To"),
                                                                            QStringLiteral("log"),
                                                                            QStringLiteral(
                                                                                    "terminal.log"))
                                                : std::nullopt;
    QString error;
    if (path && log.start(*path, &error)) {
        m_window->statusBar()->showMessage(tr("Logging to %1").arg(*path));
        return;
    }
    // Reached on a cancelled choice or a failed start. Signals are blocked so unchecking does not
    // re-enter this method with on false.
    const QSignalBlocker blocker(m_log);
    m_log->setChecked(false);
    // An alert is shown only when a path was chosen; a cancelled dialog just unchecks the action.
    if (path)
        m_dialogs->alert(tr("Cannot log to %1.").arg(*path), error);
}

bool SessionTerminalActions::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_findField && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            const bool backward = key->modifiers() & Qt::ShiftModifier;
            const bool found = m_terminal->findText(m_findField->text(), backward);
            // An empty message clears the status bar when a match is found.
            m_window->statusBar()->showMessage(found ? QString() : tr("Not found"), 2000);
            // Consumed so the line edit does not also act on the Return.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// line is a TIOCM_ bit from sys/ioctl.h; name appears only in the status message.
void SessionTerminalActions::applyControlLine(QAction *action, int line, const QString &name)
{
    if (!m_terminal->line().outputConnected())
        return; // applied at the next open
    if (!m_terminal->line().setControlLine(line, action->isChecked()))
        m_window->statusBar()->showMessage(tr("This port has no %1 line.").arg(name), 3000);
}

// Called from SessionTerminal::openLine after each successful open, including reopens.
void SessionTerminalActions::lineOpened()
{
    // The device raises both lines when it opens; only a lowered one needs telling.
    if (!m_dtr->isChecked())
        applyControlLine(m_dtr, TIOCM_DTR, QStringLiteral("DTR"));
    if (!m_rts->isChecked())
        applyControlLine(m_rts, TIOCM_RTS, QStringLiteral("RTS"));
}

void SessionTerminalActions::chooseFileToSend()
{
    if (!m_terminal->line().outputConnected()) {
        m_window->statusBar()->showMessage(tr("The terminal is not open."), 3000);
        return;
    }
    const std::optional<QString> path = m_dialogs ? m_dialogs->chooseOpenPath({}) : std::nullopt;
    if (!path)
        return;
    // Pacing uses the speed from the latest open, not what the menus show now; an unset speed
    // passes 0.
    const qint64 speed = m_sessionTerminal->openSettings().speed.value_or(0);
    QString error;
    if (!m_fileSender->start(*path, &m_terminal->line(), int(speed), &error)) {
        m_dialogs->alert(tr("Cannot send %1.").arg(*path), error);
        return;
    }
    if (!m_fileSender->sending())
        return; // an empty file is sent at once
    // Send File stays disabled until FileSender::finished enables it again, so this action cannot
    // start another send before then.
    m_sendFile->setEnabled(false);
    m_sendProgress->show();
    m_cancelSend->show();
}
