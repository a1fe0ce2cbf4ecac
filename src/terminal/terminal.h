#pragma once

#include "serial/serialline.h"
#include "terminal/receivedformat.h"
#include "terminal/terminallog.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

class TerminalLineClient;

// A plain serial terminal: received text is appended as it comes, typed keys go to the line at
// once and are shown by the view's own typing (local echo). No terminal emulation.
class Terminal : public QPlainTextEdit
{
    Q_OBJECT
public:
    // Scrollback kept in the view; older lines are dropped (hours of a chatty board would
    // otherwise grow the process without bound). Bounded in lines and in characters: a board that
    // never sends a line end fills every line to maxLineLength.
    static constexpr int defaultScrollbackLines = 20000;
    static constexpr int maxScrollbackCharacters = 1000000;

    explicit Terminal(QWidget *parent = nullptr);
    ~Terminal() override;

    // Opens the device for input (with its reader) and for output, with the line settings of
    // SerialLine; false, with nothing left open, when either would not open.
    bool openConnections(const QString &path, int baudrate, int bits, int parity, int stopBits);
    bool openInputConnection(const QString &path, int baudrate, int bits, int parity, int stopBits);
    bool openOutputConnection(
            const QString &path, int baudrate, int bits, int parity, int stopBits);
    void closeInputConnection();
    void closeOutputConnection();
    void closeConnections();

    bool inputConnected() const { return m_line.inputConnected(); }
    bool outputConnected() const { return m_line.outputConnected(); }
    bool connected() const { return inputConnected() && outputConnected(); }
    int inputFileDescriptor() const { return m_line.inputFileDescriptor(); }
    int outputFileDescriptor() const { return m_line.outputFileDescriptor(); }
    const SerialLine &line() const { return m_line; }
    SerialLine &line() { return m_line; }

    // Typed and sent text is shown in the view (on, the default), or left to the board's own
    // echo (off).
    void setLocalEcho(bool on) { m_localEcho = on; }
    bool localEcho() const { return m_localEcho; }
    // Writes bytes to the line as they are and, with local echo, shows shown after what was
    // received; false, with nothing sent or shown, while no line is open for output.
    bool sendBytes(QByteArrayView bytes, const QString &shown);

    void setCrlfEnable(bool enable) { m_crlf = enable; }
    bool crlfEnabled() const { return m_crlf; }

    // Writes text to the line as UTF-8, up to a NUL; a leading carriage return becomes CR LF
    // while crlf is on.
    void transmitCharacters(const QString &text);
    // Writes text as typed keys would send it: every line end (CR LF, CR or LF) as a Return key.
    void transmitText(const QString &text);
    // Appends text at the end of the view (after any received text not yet shown), whatever the
    // user has selected.
    void insertInput(const QString &text);
    // Received bytes, read at readTime (milliseconds since the epoch; now when not given),
    // formatted as ReceivedFormat does: as text, decoded as UTF-8 with the state kept across
    // chunks, or as hex rows. Shown within displayIntervalMs, together with what else arrives
    // meanwhile: one insertion per chunk cannot keep up with a fast line. Main thread.
    void insertReceivedBytes(QByteArrayView bytes, qint64 readTime = -1);
    // Shows received text at once (a key press does this first, so typing follows it).
    void flushReceived();

    // The received bytes as hex rows rather than text, and the time each line was read; either
    // can be switched at any time: what was received is shown again in the new form, in order
    // (the newest maxRecordBytes of it).
    void setHexView(bool on);
    bool hexView() const { return m_format.hex(); }
    void setTimestamps(bool on);
    bool timestamps() const { return m_format.timestamps(); }
    static constexpr qsizetype maxRecordBytes = 256 * 1024;
    // Empties the view and what it would show again.
    void clearScrollback();

    // Selects the next (or previous) occurrence of text in the whole scrollback, from the
    // selection or caret, wrapping around at the end; false when there is none.
    bool findText(const QString &text, bool backward = false);
    // While the user reads above the end, received text does not move the view; this says
    // whether text arrived below what is shown since, until the view is back at the end.
    bool hasUnseenOutput() const { return m_unseen; }
    void scrollToEnd();

    // The log of what is received and sent; it goes on across closes and reopens.
    TerminalLog &log() { return m_log; }

    // The wall clock (milliseconds since the epoch) that received bytes are stamped with, read on
    // the reader's thread as they are read, and sent bytes as they are sent. A new clock serves
    // the input from its next open on.
    using WallClock = std::function<qint64()>;
    void setClock(WallClock clock);

    static constexpr int displayIntervalMs = 8;
    static constexpr qsizetype maxBatch = 16 * 1024;
    // Received lines longer than this are broken for display.
    static constexpr int maxLineLength = ReceivedFormat::maxLineLength;

signals:
    // The device ended the input (for instance the adapter was unplugged): the output is closed
    // too, and typed keys are neither sent nor shown until the next open.
    void inputEnded();
    // Text arrived below what the user reads (true), or the view reached the end again.
    void unseenOutputChanged(bool unseen);
    // Each received chunk as read, with its read time, for a view that follows the same line
    // (the plot). Connect directly: the bytes live for the call only.
    void bytesReceived(QByteArrayView bytes, qint64 readTime);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // A paste sends the clipboard's text as typed keys would and shows it once; a clipboard
    // without text pastes nothing.
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    virtual void beep();

private:
    friend class TerminalLineClient;
    void lineEnded();
    void startReceiving();
    void appendAtEnd(const QString &text);
    void trimScrollback();
    void record(qint64 time, QByteArrayView bytes, bool sent);
    void showAgain();
    // The view shows typed and sent text.
    bool echoes() const { return m_localEcho && !m_format.hex(); }

    // What was received and echoed, for showing it again in another form.
    struct Recorded
    {
        qint64 time;
        QByteArray bytes;
        bool sent;
    };

    std::shared_ptr<TerminalLineClient> m_client;
    SerialLine m_line{nullptr};
    ReceivedFormat m_format;
    TerminalLog m_log;
    std::deque<Recorded> m_record;
    qsizetype m_recordBytes = 0;
    QString m_received; // not yet shown
    QTimer m_display;
    WallClock m_clock;
    bool m_crlf = false;
    bool m_localEcho = true;
    bool m_unseen = false;
};
