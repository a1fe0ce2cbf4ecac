#pragma once

#include "serial/boardidentity.h"
#include "serial/portdetails.h"

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <optional>

class PortMonitor;

// How a wait for the bootloader's port ended; port is the one to run the tool on.
struct BootloaderPortResult
{
    enum class Outcome {
        Found,     // the bootloader's port appeared
        TimedOut,  // nothing new appeared: the board's own port, as before the touch
        Cancelled, // the user stopped the wait: the board's own port
    };

    Outcome outcome = Outcome::TimedOut;
    SerialPort port;
    bool operator==(const BootloaderPortResult &) const = default;
};
Q_DECLARE_METATYPE(BootloaderPortResult)

// After a 1200-baud touch, waits on the main thread, driven by port events and never by sleeping,
// for the port of the board's bootloader. A port counts as new when its path was not listed before
// the touch, or has vanished since, or now carries another identity (the bootloader may reuse the
// board's name). Picked among the new ports: the one with the board's identity, else the one in
// the board's USB socket, else the only new port that is not plugged in elsewhere. Several such
// ports are not guessed between.
class BootloaderPortWait : public QObject
{
    Q_OBJECT

public:
    // The bound of the bootloader port search: 100 polls 80 ms apart.
    static constexpr int defaultTimeoutMilliseconds = 8000;

    explicit BootloaderPortWait(PortDetailsSource &details, QObject *parent = nullptr);

    // Call before the touch, with the ports listed then (the board's port among them); a wait
    // already running is replaced without a result.
    void start(const SerialPort &board,
               const QList<SerialPort> &before,
               int timeoutMilliseconds = defaultTimeoutMilliseconds);
    // Takes every event of the monitor as an update with its ports.
    void follow(PortMonitor &monitor);
    // The ports as they are now; for callers that enumerate themselves.
    void update(const QList<SerialPort> &ports);
    // Ends the wait with the board's port; nothing when not waiting.
    void cancel();
    // Ends the wait without a result.
    void stop();
    bool isWaiting() const { return m_waiting; }
    // How the latest wait ended, as finished reports it, already when it ends; none while waiting.
    // For callers without a running event loop (batch mode).
    const std::optional<BootloaderPortResult> &result() const { return m_result; }

signals:
    // Delivered from the event loop, never inside the caller's update or a monitor's event.
    void finished(const BootloaderPortResult &result);

private:
    void finish(BootloaderPortResult::Outcome outcome, const SerialPort &port);
    bool isElsewhere(const PortDetails &details) const;

    PortDetailsSource &m_details;
    QTimer m_deadline;
    bool m_waiting = false;
    std::optional<BootloaderPortResult> m_result;
    SerialPort m_board;
    PortDetails m_boardDetails;
    QString m_boardIdentity;
    // The ports listed before the touch that are still listed, by path: their identity then.
    QHash<QString, QString> m_known;
    QMetaObject::Connection m_followed;
    quint64 m_generation = 0;
};
