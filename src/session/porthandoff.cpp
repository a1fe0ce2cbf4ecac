#include "porthandoff.h"

#include "serial/boardidentity.h"
#include "serial/bootloadertouch.h"
#include "serial/devicenode.h"
#include "serial/portdetails.h"
#include "session/runfeedbackview.h"
#include "session/sessionterminal.h"

#include <QFile>

#include <algorithm>

namespace {

constexpr int retryMilliseconds = 50;

} // namespace

PortHandOff::PortHandOff(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
    , m_bootloaderWait(*parts.details)
{
    connect(&m_bootloaderWait,
            &BootloaderPortWait::finished,
            this,
            &PortHandOff::bootloaderWaitEnded);
    connect(m_parts.feedback,
            &RunFeedbackView::portWaitCancelRequested,
            this,
            &PortHandOff::cancelReset);
    m_countdown.setInterval(1000);
    connect(&m_countdown, &QTimer::timeout, this, &PortHandOff::countDown);
    m_returnDeadline.setSingleShot(true);
    connect(&m_returnDeadline, &QTimer::timeout, this, &PortHandOff::returnDeadlinePassed);
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryMilliseconds);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_returning)
            tryReturn(m_lastPorts);
    });
    // The terminal follows an unplugged board back by the identity it had when opened.
    if (m_parts.terminal && m_parts.details) {
        m_parts.terminal->setIdentitySource([details = m_parts.details](const QString &path) {
            return boardIdentity(details->details(path));
        });
    }
}

PortHandOff::~PortHandOff()
{
    // A wait that never ended leaves no notice behind.
    if (m_bootloaderWait.isWaiting())
        m_parts.feedback->endPortWait();
}

void PortHandOff::setTimeouts(int bootloaderMilliseconds, int returnMilliseconds)
{
    m_bootloaderTimeout = bootloaderMilliseconds;
    m_returnTimeout = returnMilliseconds;
}

bool PortHandOff::sameBoard(const QString &pathA, const QString &pathB) const
{
    if (pathA == pathB)
        return true;
    // Two names of one device (a link and its target) are one board.
    const std::optional<dev_t> device = characterDevice(QFile::encodeName(pathA).constData());
    if (device && device == characterDevice(QFile::encodeName(pathB).constData()))
        return true;
    // One identity is one board (and one interface of it) under two names.
    const QString identity = boardIdentity(m_parts.details->details(pathA));
    return !identity.isEmpty() && identity == boardIdentity(m_parts.details->details(pathB));
}

void PortHandOff::beforeRun(const std::optional<SerialPort> &board)
{
    // A run requested while the terminal still waits for the board: the terminal stays released
    // and goes back after this run.
    if (m_returning) {
        m_returning = false;
        m_returnDeadline.stop();
        m_retry.stop();
    }
    SessionTerminal &terminal = *m_parts.terminal;
    if (!board || m_released || !terminal.opened() || terminal.released())
        return;
    if (!sameBoard(terminal.openPath(), board->path))
        return;
    m_released = boardOn({terminal.portName(), terminal.openPath()});
    terminal.releasePort();
}

std::optional<Refusal> PortHandOff::resetIntoBootloader(const SerialPort &board,
                                                        const QList<SerialPort> &ports,
                                                        Ready ready)
{
    // The ports and the board are noted before the touch, so that a bootloader quicker than this
    // call still counts as new, and the board is known by its identity while it is away.
    m_lastPorts = ports;
    const Board touched = boardOn(board);
    m_bootloaderWait.start(board, ports, m_bootloaderTimeout);
    const TouchResult result = touchAt1200(board.path);
    if (!result.ok) {
        m_bootloaderWait.stop();
        return Refusal{result.message, result.informative};
    }
    m_reset = Reset{touched, std::nullopt, false};
    m_ready = std::move(ready);
    m_secondsLeft = (m_bootloaderTimeout + 999) / 1000;
    m_parts.feedback->beginPortWait(tr("Board reset; waiting for its bootloader's port\u2026 "
                                       "%1 s left"),
                                    m_secondsLeft);
    m_countdown.start();
    return std::nullopt;
}

void PortHandOff::countDown()
{
    m_secondsLeft = std::max(0, m_secondsLeft - 1);
    m_parts.feedback->updatePortWait(m_secondsLeft);
}

void PortHandOff::cancelReset()
{
    m_bootloaderWait.cancel();
}

void PortHandOff::bootloaderWaitEnded(const BootloaderPortResult &result)
{
    m_countdown.stop();
    m_parts.feedback->endPortWait();
    Ready ready = std::exchange(m_ready, Ready());
    if (result.outcome == BootloaderPortResult::Outcome::Cancelled) {
        // No run: the board leaves its bootloader by itself and the terminal waits for it.
        m_reset.reset();
        runsEnded(m_lastPorts);
        return;
    }
    // Without a new port the run goes to the board's own, which is no bootloader to wait out.
    if (m_reset && result.outcome == BootloaderPortResult::Outcome::Found)
        m_reset->bootloader = boardOn(result.port);
    if (ready)
        ready(result.port);
}

PortHandOff::Board PortHandOff::boardOn(const SerialPort &port) const
{
    return {port, boardIdentity(m_parts.details->details(port.path))};
}

void PortHandOff::noteBootloaderGone(const QList<SerialPort> &ports)
{
    if (!m_reset || !m_reset->bootloader || m_reset->bootloaderGone)
        return;
    const Board &bootloader = *m_reset->bootloader;
    for (const SerialPort &port : ports) {
        if (port.path != bootloader.port.path)
            continue;
        // Listed under the same path: gone only if that path is now another device.
        if (boardIdentity(m_parts.details->details(port.path)) != bootloader.identity)
            m_reset->bootloaderGone = true;
        return;
    }
    m_reset->bootloaderGone = true;
}

void PortHandOff::runsEnded(const QList<SerialPort> &ports)
{
    if (isResetting())
        return; // an earlier run's end; this cycle's run has not started yet
    m_lastPorts = ports;
    noteBootloaderGone(ports);
    if (!m_released && !m_reset)
        return;
    m_returning = true;
    if (!tryReturn(ports))
        m_returnDeadline.start(m_returnTimeout);
}

void PortHandOff::portsChanged(const QList<SerialPort> &ports)
{
    m_lastPorts = ports;
    m_bootloaderWait.update(ports);
    noteBootloaderGone(ports);
    if (m_returning)
        tryReturn(ports);
    // An unplugged terminal's board is followed back, never into the ports of a reset.
    else if (m_parts.terminal && !m_reset && !m_released)
        m_parts.terminal->portsChanged(ports);
}

const SerialPort *PortHandOff::find(const Board &board,
                                    const QList<SerialPort> &ports,
                                    bool lenient) const
{
    const std::optional<Board> bootloader = m_reset && !m_reset->bootloaderGone && !lenient
                                                    ? m_reset->bootloader
                                                    : std::nullopt;
    for (const SerialPort &port : ports) {
        // The bootloader may have taken the board's name; it is not the board until it has gone.
        if (bootloader && port.path == bootloader->port.path)
            continue;
        // With an identity, only the board itself: another board may have taken its name.
        const bool match = board.identity.isEmpty() ? port.path == board.port.path
                                                    : boardOn(port).identity == board.identity;
        if (match)
            return &port;
    }
    return nullptr;
}

bool PortHandOff::tryReturn(const QList<SerialPort> &ports, bool lenient)
{
    if (m_released && !m_parts.terminal->opened())
        m_released.reset(); // the user closed the terminal meanwhile: nothing to give back
    const std::optional<Board> awaited = m_released ? m_released
                                         : m_reset  ? std::optional(m_reset->board)
                                                    : std::nullopt;
    if (!awaited) {
        finishReturn();
        return true;
    }
    const SerialPort *found = find(*awaited, ports, lenient);
    if (!found)
        return false;
    if (!m_released) {
        finishReturn(); // the reset board is back, and no terminal waits for it
        return true;
    }
    if (!m_parts.terminal->reopen(found->path, found->name)) {
        // Listed but not open yet (its permissions may still be on their way): try again soon,
        // until the deadline.
        if (!m_returnDeadline.isActive())
            m_returnDeadline.start(m_returnTimeout);
        m_retry.start();
        return false;
    }
    finishReturn();
    return true;
}

void PortHandOff::returnDeadlinePassed()
{
    // A bootloader that left and a board that came back under its path within one port event
    // cannot be told apart: the port the board would have is taken as the board's.
    if (tryReturn(m_lastPorts, true))
        return;
    if (!m_released) {
        finishReturn();
        return;
    }
    // The board has not come back: the terminal is closed rather than left waiting.
    const QString name = m_released->port.name;
    m_parts.terminal->close();
    m_parts.feedback->showNotice(tr("%1 did not come back after the run; the terminal is "
                                    "closed. Open it again once the board is back.")
                                         .arg(name));
    finishReturn();
}

void PortHandOff::finishReturn()
{
    m_returning = false;
    m_returnDeadline.stop();
    m_retry.stop();
    m_released.reset();
    m_reset.reset();
}

bool PortHandOff::expectsToVanish(const QString &title) const
{
    if (!m_reset)
        return false;
    return title == m_reset->board.port.name
           || (m_reset->bootloader && title == m_reset->bootloader->port.name);
}
