#pragma once

#include "serial/seriallineclient.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

class QSocketNotifier;
class QTimer;

// One serial device opened twice, read-only for a reader thread and write-only for the main
// thread, with the line's speed and framing applied and the line made raw. Main thread only,
// except for the reader, which reports through the client.
class SerialLine
{
public:
    explicit SerialLine(std::shared_ptr<SerialLineClient> client);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // The client of the readers started from now on; one already running keeps its own.
    void setClient(std::shared_ptr<SerialLineClient> client) { m_client = std::move(client); }

    // The line settings of every open: baudrate in bits per second (any positive rate; zero or
    // less keeps the device's speed); bits 7 gives seven data bits, anything else eight; parity 0
    // none, 1 odd, any other value even; stopBits 2 or more gives two stop bits, less one.

    // Opens the input and then the output; when the output fails the input is closed again.
    bool open(const QString &path, int baudrate, int bits, int parity, int stopBits);
    // Opens the input and starts its reader; false when the device would not open.
    bool openInput(const QString &path, int baudrate, int bits, int parity, int stopBits);
    bool openOutput(const QString &path, int baudrate, int bits, int parity, int stopBits);
    // Never waits for the reader: it is woken and closes the input itself.
    void closeInput();
    // Bytes still queued for the output are dropped.
    void closeOutput();
    void close();

    // -1 when closed; the input also becomes -1 when the device ends it.
    int inputFileDescriptor() const;
    int outputFileDescriptor() const { return m_outputfd; }
    bool inputConnected() const { return inputFileDescriptor() >= 0; }
    bool outputConnected() const { return m_outputfd >= 0; }

    // Writes the bytes in order. What the descriptor does not take at once is queued and written
    // when it is writable again; the caller never blocks.
    void write(QByteArrayView bytes);
    qsizetype pendingOutput() const { return m_pendingBytes; }

    // The modem control lines of the open output (TIOCM_DTR, TIOCM_RTS): raised or lowered;
    // false when the line is closed or the device has none (a pseudo-terminal).
    bool setControlLine(int line, bool on);
    // Whether the line is raised; nothing when it cannot be told.
    std::optional<bool> controlLine(int line) const;
    // Holds the line in the break condition for breakMilliseconds (or the length given), without
    // waiting for it; false when the device takes no break.
    static constexpr int breakMilliseconds = 250;
    bool sendBreak(std::chrono::milliseconds length = std::chrono::milliseconds(breakMilliseconds));

    // The name of each reader thread (as top -H and /proc show it).
    static constexpr char readerThreadName[] = "serial reader";
    // Whether a reader of this line (also one already closed) has not yet ended.
    bool readerRunning() const;

    struct Reader;

private:
    void flushOutput();
    void dropOutput();

    std::shared_ptr<SerialLineClient> m_client;
    std::shared_ptr<Reader> m_reader;
    std::weak_ptr<Reader> m_lastReader;
    int m_outputfd = -1;
    std::deque<QByteArray> m_pending;
    qsizetype m_pendingOffset = 0; // already written of m_pending.front()
    qsizetype m_pendingBytes = 0;
    std::unique_ptr<QSocketNotifier> m_writable;
    std::unique_ptr<QTimer> m_breakEnd;
};

// The control-mode bits (CSIZE, PARENB, PARODD, CSTOPB) that the line settings select.
unsigned framingFlags(int bits, int parity, int stopBits);
// Opens path with flags and applies the line settings through the new descriptor; -1 on failure.
int openPort(const QString &path, int baudrate, int bits, int parity, int stopBits, int flags);
