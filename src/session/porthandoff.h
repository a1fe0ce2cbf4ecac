#pragma once

#include "platform/refusal.h"
#include "serial/bootloaderportwait.h"
#include "serial/portregistry.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class PortDetailsSource;
class RunFeedbackView;
class SessionTerminal;

// Gets the board's port ready for a session's run and gives it back afterwards. Before the run it
// takes the line from the session's terminal when the terminal is open on the run's board, and,
// when the session asks for it, resets the board into its bootloader with a 1200-baud touch and
// waits, on port events and never by sleeping, for the bootloader's port, which the run then
// uses. Once the session's runs have ended the terminal is opened again on the board's port as it
// is then, waiting for the board to come back if it is not there yet. Main thread.
class PortHandOff : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        SessionTerminal *terminal = nullptr;
        RunFeedbackView *feedback = nullptr;
        PortDetailsSource *details = nullptr;
    };

    // How long a reset waits for the bootloader's port, and how long the terminal waits for the
    // board to come back after the runs.
    static constexpr int bootloaderWaitMilliseconds
            = BootloaderPortWait::defaultTimeoutMilliseconds;
    static constexpr int returnWaitMilliseconds = 10000;

    explicit PortHandOff(Parts parts, QObject *parent = nullptr);
    ~PortHandOff() override;

    // A run on board (none for "(Dynamic)" or no port) is about to be requested: the terminal
    // releases the line if it is open on that board.
    void beforeRun(const std::optional<SerialPort> &board);

    using Ready = std::function<void(const SerialPort &runPort)>;
    // Touches board at 1200 bit/s and waits for its bootloader's port among the ports that differ
    // from those listed now. ready is called from the event loop with the port to run on: the
    // bootloader's, or the board's own when none appeared in time; never when the user cancels.
    // Returns the refusal (nothing waits) when the port would not take the touch.
    std::optional<Refusal> resetIntoBootloader(const SerialPort &board,
                                               const QList<SerialPort> &ports,
                                               Ready ready);
    // Between the touch and the bootloader's port being chosen.
    bool isResetting() const { return m_bootloaderWait.isWaiting(); }
    void cancelReset();

    // The session has no run left (ended, refused or never started): the terminal goes back to
    // the board, at once when its port is listed in ports, else when it comes back; after a
    // reset, the board is waited for even without a terminal (its bootloader's port still goes).
    void runsEnded(const QList<SerialPort> &ports);

    // The session's ports after a change.
    void portsChanged(const QList<SerialPort> &ports);

    // From the touch until the board is back after the runs, the board's port and its
    // bootloader's come and go: a selected port of those titles vanishing is expected, and the
    // board is not followed by identity meanwhile (the bootloader may carry its identity).
    bool boardIsAway() const { return m_reset.has_value(); }
    bool expectsToVanish(const QString &title) const;

    // Waits shorter than the defaults, for tests.
    void setTimeouts(int bootloaderMilliseconds, int returnMilliseconds);

private:
    // A board by its port and identity: what the terminal was open on when it released the line,
    // or the board that was reset.
    struct Board
    {
        SerialPort port;
        QString identity;
    };
    // The touch and what it led to.
    struct Reset
    {
        Board board;
        std::optional<Board> bootloader; // the port the run uses once found
        bool bootloaderGone = false;     // not listed, or under another identity, since
    };

    Board boardOn(const SerialPort &port) const;
    void noteBootloaderGone(const QList<SerialPort> &ports);
    // The listed port that carries board, the bootloader excluded until it has gone; ignoring
    // the bootloader's exclusion when lenient.
    const SerialPort *find(const Board &board, const QList<SerialPort> &ports, bool lenient) const;
    bool sameBoard(const QString &pathA, const QString &pathB) const;
    void bootloaderWaitEnded(const BootloaderPortResult &result);
    void countDown();
    // Once the board's port is listed again: the terminal reopens on it; true when the hand-off
    // is over.
    bool tryReturn(const QList<SerialPort> &ports, bool lenient = false);
    void returnDeadlinePassed();
    // The board is back (the terminal reopened on it) or no longer waited for.
    void finishReturn();

    Parts m_parts;
    BootloaderPortWait m_bootloaderWait;
    QTimer m_countdown;
    QTimer m_returnDeadline;
    QTimer m_retry; // the board's port is listed but would not open yet
    QList<SerialPort> m_lastPorts;
    int m_bootloaderTimeout = bootloaderWaitMilliseconds;
    int m_returnTimeout = returnWaitMilliseconds;
    int m_secondsLeft = 0;
    Ready m_ready;
    std::optional<Board> m_released; // the terminal's board, while the terminal is released
    std::optional<Reset> m_reset;
    bool m_returning = false; // the runs have ended; waiting for the board to be back
};
