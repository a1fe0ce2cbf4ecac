#include "sessionterminalactions.h"

#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "session/sessionterminal.h"
#include "terminal/sendbar.h"
#include "terminal/terminal.h"
#include "terminal/terminallog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QToolBar>

namespace {

SendBar::Ending defaultEnding(const QVariantMap &dictionary)
{
    // A Return typed into the view sends CR LF while "Terminal Send CRLF" is on, CR otherwise.
    return SessionSettings::boolValue(dictionary, SessionKeys::terminalSendCrlf, true)
                   ? SendBar::Ending::CrLf
                   : SendBar::Ending::Cr;
}

} // namespace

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
    m_localEcho->setChecked(true);
    m_localEcho->setToolTip(tr("Show what is typed and sent; off when the board echoes it"));
    connect(m_localEcho, &QAction::toggled, terminal, &Terminal::setLocalEcho);

    m_reconnect->setCheckable(true);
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
        terminal->flushReceived();
        QApplication::clipboard()->setText(terminal->toPlainText());
    });

    m_log->setCheckable(true);
    m_log->setToolTip(tr("Append what is received and sent to a file"));
    connect(m_log, &QAction::toggled, this, &SessionTerminalActions::logToggled);
    connect(&terminal->log(), &TerminalLog::failed, this, [this](const QString &message) {
        const QSignalBlocker blocker(m_log);
        m_log->setChecked(false);
        m_window->statusBar()->showMessage(message);
    });

    if (sendBar) {
        connect(sendBar,
                &SendBar::send,
                terminal,
                [terminal](const QByteArray &bytes, const QString &shown) {
                    terminal->sendBytes(bytes, shown);
                });
    }
}

void SessionTerminalActions::showSettings(const QVariantMap &dictionary)
{
    m_localEcho->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalLocalEcho, true));
    m_reconnect->setChecked(m_sessionTerminal->reconnects());
    m_hexView->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalHexView, false));
    m_timestamps->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalTimestamps, false));
    if (!m_sendBar)
        return;
    const std::optional<SendBar::Ending> ending = SendBar::endingFromName(
            SessionSettings::stringValue(dictionary, SessionKeys::terminalLineEnding));
    m_sendBar->setEnding(ending.value_or(defaultEnding(dictionary)));
    m_sendBar->setHexMode(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalSendHex, false));
}

void SessionTerminalActions::storeSettings(QVariantMap &dictionary) const
{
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
    if (!m_sendBar)
        return;
    storeFlag(SessionKeys::terminalSendHex, m_sendBar->hexMode(), false);
    if (m_sendBar->ending() == defaultEnding(dictionary))
        dictionary.remove(SessionKeys::terminalLineEnding);
    else
        dictionary.insert(SessionKeys::terminalLineEnding,
                          SendBar::endingName(m_sendBar->ending()));
}

void SessionTerminalActions::logToggled(bool on)
{
    TerminalLog &log = m_terminal->log();
    if (!on) {
        log.stop();
        return;
    }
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
    const QSignalBlocker blocker(m_log);
    m_log->setChecked(false);
    if (path)
        m_dialogs->alert(tr("Cannot log to %1.").arg(*path), error);
}
