#pragma once

#include "serial/serialline.h"

#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QTimer>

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
    // Received bytes, decoded as UTF-8 with the state kept across chunks; CR LF, CR and LF each
    // end a line, and a line reaching maxLineLength is broken. Shown within displayIntervalMs,
    // together with what else arrives meanwhile: one insertion per chunk cannot keep up with a fast
    // line. Main thread.
    void insertReceivedBytes(QByteArrayView bytes);
    // Shows received text at once (a key press does this first, so typing follows it).
    void flushReceived();

    static constexpr int displayIntervalMs = 8;
    static constexpr qsizetype maxBatch = 16 * 1024;
    // Received lines longer than this are broken for display.
    static constexpr int maxLineLength = 4096;

signals:
    // The device ended the input (for instance the adapter was unplugged): the output is closed
    // too, and typed keys are neither sent nor shown until the next open.
    void inputEnded();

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

    std::shared_ptr<TerminalLineClient> m_client;
    SerialLine m_line{nullptr};
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    bool m_afterCarriageReturn = false;
    int m_lineLength = 0; // received characters since the last line end
    QString m_received;   // not yet shown
    QTimer m_display;
    bool m_crlf = false;
    bool m_localEcho = true;
};
