/*
 * Waits for the serial port a board reappears on after being reset into its bootloader. start
 * records the board's details and identity and snapshots the ports already present. Each later
 * port list, delivered through follow or passed to update, is compared with that snapshot. The
 * first acceptable new port, a cancel, or the single-shot deadline ends the wait. The outcome is
 * stored in m_result and emitted as finished from the event loop, tagged with a generation, so a
 * later start or stop drops a result still queued.
 */
#include "bootloaderportwait.h"

#include "serial/portmonitor.h"

BootloaderPortWait::BootloaderPortWait(PortDetailsSource &details, QObject *parent)
    : QObject(parent)
    , m_details(details)
{
    // Registered so that BootloaderPortResult can be carried by queued connections.
    qRegisterMetaType<BootloaderPortResult>();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        finish(BootloaderPortResult::Outcome::TimedOut, m_board);
    });
}

void BootloaderPortWait::start(const SerialPort &board,
                               const QList<SerialPort> &before,
                               int timeoutMilliseconds)
{
    // The new generation makes any finished signal queued by an earlier wait stale.
    ++m_generation;
    m_board = board;
    m_boardDetails = m_details.details(board.path);
    m_boardIdentity = boardIdentity(m_boardDetails);
    m_known.clear();
    m_result.reset();
    for (const SerialPort &port : before)
        m_known.insert(port.path, boardIdentity(m_details.details(port.path)));
    m_waiting = true;
    m_deadline.start(timeoutMilliseconds);
}

void BootloaderPortWait::follow(PortMonitor &monitor)
{
    // Dropping the previous connection keeps only one monitor followed at a time.
    disconnect(m_followed);
    m_followed = connect(&monitor, &PortMonitor::portsChanged, this, [this, &monitor] {
        update(monitor.ports());
    });
}

bool BootloaderPortWait::isElsewhere(const PortDetails &details) const
{
    // A different place is proved only when both socket paths are known and differ. Missing data
    // keeps the port a candidate.
    return !m_boardDetails.usbPath.isEmpty() && !details.usbPath.isEmpty()
           && details.usbPath != m_boardDetails.usbPath;
}

void BootloaderPortWait::update(const QList<SerialPort> &ports)
{
    if (!m_waiting)
        return;
    QList<DetailedPort> fresh;
    QHash<QString, QString> stillKnown;
    for (const SerialPort &port : ports) {
        const PortDetails details = m_details.details(port.path);
        const QString identity = boardIdentity(details);
        const auto known = m_known.constFind(port.path);
        if (known != m_known.cend() && known.value() == identity) {
            stillKnown.insert(port.path, identity);
            continue;
        }
        fresh.append({port, details});
    }
    // A port that has vanished is forgotten, so that its return counts as new.
    m_known = stillKnown;

    // Candidates are tried in this order: the board's own identity, then a new port in the board's
    // socket, then a single new port not shown to be in another socket.
    if (!m_boardIdentity.isEmpty()) {
        for (const DetailedPort &candidate : std::as_const(fresh)) {
            if (boardIdentity(candidate.details) == m_boardIdentity)
                return finish(BootloaderPortResult::Outcome::Found, candidate.port);
        }
    }
    if (!m_boardDetails.usbPath.isEmpty()) {
        // A bootloader has an identity of its own (another product id) but sits in the same socket.
        for (const DetailedPort &candidate : std::as_const(fresh)) {
            if (candidate.details.usbPath == m_boardDetails.usbPath)
                return finish(BootloaderPortResult::Outcome::Found, candidate.port);
        }
    }
    const DetailedPort *only = nullptr;
    for (const DetailedPort &candidate : std::as_const(fresh)) {
        if (isElsewhere(candidate.details))
            continue;
        if (only)
            return; // two new ports: wait for one that names itself, else the time-out
        only = &candidate;
    }
    if (only)
        finish(BootloaderPortResult::Outcome::Found, only->port);
}

void BootloaderPortWait::cancel()
{
    if (m_waiting)
        finish(BootloaderPortResult::Outcome::Cancelled, m_board);
}

void BootloaderPortWait::stop()
{
    ++m_generation; // a result already on its way is dropped too
    m_waiting = false;
    m_deadline.stop();
}

void BootloaderPortWait::finish(BootloaderPortResult::Outcome outcome, const SerialPort &port)
{
    m_waiting = false;
    m_deadline.stop();
    const BootloaderPortResult result{outcome, port};
    m_result = result;
    // Queued so that finished is delivered from the event loop, not inside update, cancel or the
    // timer's handler.
    QMetaObject::invokeMethod(
            this,
            [this, result, generation = m_generation] {
                if (generation == m_generation) // not replaced by a later start
                    emit finished(result);
            },
            Qt::QueuedConnection);
}
