#include "terminal.h"

#include "platform/mainthread.h"
#include "terminal/pasteguard.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <utility>

namespace {

constexpr char16_t del = 0x7f;

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

} // namespace

// One open's reports, carried to the view on the main thread. The reader holds this, never the
// view: once the view closes the input or is destroyed, chunks still in transit are dropped.
class TerminalLineClient : public QObject, public SerialLineClient
{
public:
    // Deleted on the main thread, whichever thread lets go of it last.
    static std::shared_ptr<TerminalLineClient> create(Terminal *view, Terminal::WallClock clock)
    {
        return std::shared_ptr<TerminalLineClient>(new TerminalLineClient(view, std::move(clock)),
                                                   [](TerminalLineClient *client) {
                                                       client->deleteLater();
                                                   });
    }

    void received(QByteArrayView bytes) override
    {
        // Stamped here, on the reader's thread: the time the bytes were read, not shown.
        const qint64 readTime = m_clock();
        runInThreadOf(this, [this, bytes, readTime] {
            if (m_view)
                m_view->insertReceivedBytes(bytes, readTime);
        });
    }
    void inputEnded() override
    {
        // The reader ends right after this: nothing to wait for.
        QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_view)
                        m_view->lineEnded();
                },
                Qt::QueuedConnection);
    }
    // Main thread.
    void detach() { m_view = nullptr; }

private:
    TerminalLineClient(Terminal *view, Terminal::WallClock clock)
        : m_view(view)
        , m_clock(std::move(clock))
    {}

    QPointer<Terminal> m_view;
    const Terminal::WallClock m_clock;
};

Terminal::Terminal(QWidget *parent)
    : QPlainTextEdit(parent)
    , m_clock(&QDateTime::currentMSecsSinceEpoch)
{
    installEventFilter(new PasteGuard(this));
    // Undo would take received text back out of the view, and its stack would grow with
    // everything the board ever sent.
    setUndoRedoEnabled(false);
    setMaximumBlockCount(defaultScrollbackLines);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_display.setSingleShot(true);
    m_display.setInterval(displayIntervalMs);
    connect(&m_display, &QTimer::timeout, this, &Terminal::flushReceived);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_unseen && value == verticalScrollBar()->maximum()) {
            m_unseen = false;
            emit unseenOutputChanged(false);
        }
    });
}

Terminal::~Terminal()
{
    closeConnections();
}

void Terminal::setClock(WallClock clock)
{
    m_clock = clock ? std::move(clock) : WallClock(&QDateTime::currentMSecsSinceEpoch);
}

void Terminal::startReceiving()
{
    closeInputConnection();
    m_client = TerminalLineClient::create(this, m_clock);
    m_line.setClient(m_client);
    flushReceived();
    m_format.reset();
}

bool Terminal::openConnections(
        const QString &path, int baudrate, int bits, int parity, int stopBits)
{
    startReceiving();
    if (m_line.open(path, baudrate, bits, parity, stopBits))
        return true;
    closeInputConnection();
    return false;
}

bool Terminal::openInputConnection(
        const QString &path, int baudrate, int bits, int parity, int stopBits)
{
    startReceiving();
    return m_line.openInput(path, baudrate, bits, parity, stopBits);
}

bool Terminal::openOutputConnection(
        const QString &path, int baudrate, int bits, int parity, int stopBits)
{
    return m_line.openOutput(path, baudrate, bits, parity, stopBits);
}

void Terminal::closeInputConnection()
{
    m_line.closeInput();
    flushReceived();
    if (m_client)
        m_client->detach();
    m_client.reset();
}

void Terminal::closeOutputConnection()
{
    m_line.closeOutput();
}

void Terminal::closeConnections()
{
    closeInputConnection();
    closeOutputConnection();
}

void Terminal::lineEnded()
{
    // Nothing typed can reach a line that is gone; its device node must not stay held either.
    closeOutputConnection();
    flushReceived();
    emit inputEnded();
}

void Terminal::transmitCharacters(const QString &text)
{
    if (!m_line.outputConnected() || text.isEmpty())
        return;
    QByteArray bytes = text.toUtf8();
    // As a C string: a NUL ends what is sent.
    if (const qsizetype nul = bytes.indexOf('\0'); nul >= 0)
        bytes.truncate(nul);
    qsizetype start = 0;
    if (!bytes.isEmpty() && bytes.front() == '\r' && m_crlf) {
        m_line.write("\r\n");
        start = 1;
    }
    if (start < bytes.size())
        m_line.write(QByteArrayView(bytes).sliced(start));
    const qint64 now = m_clock();
    if (echoes())
        record(now, bytes, true);
    m_log.sent(bytes, now);
}

void Terminal::transmitText(const QString &text)
{
    QString typed = text;
    typed.replace(QLatin1String("\r\n"), QLatin1String("\r"));
    typed.replace(u'\n', u'\r');
    // Each line end is a Return key of its own, so each is expanded as a typed one is.
    const QStringList pieces = typed.split(u'\r');
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            transmitCharacters(QStringLiteral("\r"));
        transmitCharacters(pieces.at(i));
    }
}

bool Terminal::canInsertFromMimeData(const QMimeData *source) const
{
    return source && source->hasText();
}

void Terminal::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText())
        return;
    QString text = source->text();
    if (text.isEmpty() || !m_line.outputConnected())
        return;
    flushReceived();
    transmitText(text);
    if (!echoes())
        return;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    appendAtEnd(text);
    moveCursor(QTextCursor::End);
}

bool Terminal::sendBytes(QByteArrayView bytes, const QString &shown)
{
    if (!m_line.outputConnected())
        return false;
    flushReceived();
    m_line.write(bytes);
    const qint64 now = m_clock();
    m_log.sent(bytes, now);
    if (echoes() && !shown.isEmpty()) {
        record(now, shown.toUtf8(), true);
        appendAtEnd(shown);
        moveCursor(QTextCursor::End);
    }
    return true;
}

void Terminal::keyPressEvent(QKeyEvent *event)
{
    flushReceived();
    const QString text = event->text();
    // Copying without a character to send (Ctrl+Insert) must keep the user's selection.
    if (event->matches(QKeySequence::Copy) && (text.isEmpty() || !isAscii(text))) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // The paste shortcut is an editing command, not a control character for the board: the
    // pasted text is sent as typed.
    if (event->matches(QKeySequence::Paste)) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Keys that would type into the view show nothing while no line takes them: the view must
    // not pretend that they were sent. Moving around and selecting still work.
    if (!m_line.outputConnected() && !text.isEmpty()) {
        event->accept();
        return;
    }
    // Without local echo the board's own echo is all that shows: keys are sent, not typed.
    if (!echoes() && !text.isEmpty()) {
        if (event->key() == Qt::Key_Backspace)
            transmitCharacters(QString(QChar(del)));
        else if (event->key() != Qt::Key_Delete)
            transmitCharacters(text);
        event->accept();
        return;
    }
    moveCursor(QTextCursor::End);
    if (event->key() == Qt::Key_Backspace) {
        // Nothing to take back at the start of a line: the board never saw a character there.
        if (textCursor().atBlockStart()) {
            beep();
            return;
        }
        // Qt gives Backspace the text BS; serial consoles expect DEL.
        transmitCharacters(QString(QChar(del)));
    } else if (event->key() != Qt::Key_Delete) {
        // Forward delete has no character to send at the end of the text.
        transmitCharacters(text);
    }
    QPlainTextEdit::keyPressEvent(event);
}

void Terminal::beep()
{
    QApplication::beep();
}

void Terminal::insertInput(const QString &text)
{
    flushReceived();
    appendAtEnd(text);
}

void Terminal::appendAtEnd(const QString &text)
{
    QScrollBar *bar = verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    trimScrollback();
    if (following) {
        bar->setValue(bar->maximum());
    } else if (!m_unseen) {
        m_unseen = true;
        emit unseenOutputChanged(true);
    }
}

void Terminal::scrollToEnd()
{
    flushReceived();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool Terminal::findText(const QString &text, bool backward)
{
    if (text.isEmpty())
        return false;
    flushReceived();
    const QTextDocument::FindFlags flags = backward ? QTextDocument::FindBackward
                                                    : QTextDocument::FindFlags();
    if (find(text, flags))
        return true;
    // Around the end (or the start) once.
    const QTextCursor before = textCursor();
    moveCursor(backward ? QTextCursor::End : QTextCursor::Start);
    if (find(text, flags))
        return true;
    setTextCursor(before);
    return false;
}

void Terminal::trimScrollback()
{
    QTextDocument *doc = document();
    if (doc->characterCount() <= maxScrollbackCharacters)
        return;
    // Down to nine tenths, so that a flood trims once per many batches rather than on each one;
    // whole lines go where the cut allows.
    const int excess = doc->characterCount() - maxScrollbackCharacters * 9 / 10;
    QTextCursor cut(doc);
    cut.setPosition(excess, QTextCursor::KeepAnchor);
    if (!cut.atBlockStart() && cut.block().length() < maxLineLength + 2)
        cut.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

void Terminal::insertReceivedBytes(QByteArrayView bytes, qint64 readTime)
{
    if (readTime < 0)
        readTime = m_clock();
    record(readTime, bytes, false);
    m_log.received(bytes, readTime);
    m_format.add(bytes, readTime, m_received);
    emit bytesReceived(bytes, readTime);
    // A batch is kept small enough to show without a visible stall, whatever delays the timer.
    if (m_received.size() >= maxBatch || m_format.pendingBytes() >= maxBatch / 5)
        flushReceived();
    else if ((!m_received.isEmpty() || m_format.pendingBytes() > 0) && !m_display.isActive())
        m_display.start();
}

void Terminal::record(qint64 time, QByteArrayView bytes, bool sent)
{
    if (!m_record.empty() && m_record.back().sent == sent && m_record.back().time == time)
        m_record.back().bytes.append(bytes);
    else
        m_record.push_back({time, QByteArray(bytes.data(), bytes.size()), sent});
    m_recordBytes += bytes.size();
    while (m_recordBytes > maxRecordBytes && m_record.size() > 1) {
        m_recordBytes -= m_record.front().bytes.size();
        m_record.pop_front();
    }
}

void Terminal::setHexView(bool on)
{
    if (on == m_format.hex())
        return;
    flushReceived();
    m_format.setHex(on);
    // Rows of a fixed width read as columns only unwrapped (and lay out faster so).
    setLineWrapMode(on ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    showAgain();
}

void Terminal::setTimestamps(bool on)
{
    if (on == m_format.timestamps())
        return;
    flushReceived();
    m_format.setTimestamps(on);
    m_log.setTimestamps(on);
    showAgain();
}

void Terminal::clearScrollback()
{
    flushReceived();
    m_record.clear();
    m_recordBytes = 0;
    m_format.reset();
    clear();
}

void Terminal::showAgain()
{
    // Fed the whole record again, the format ends where the live stream is: a character split
    // at the end of the record is completed by the bytes still to come.
    ReceivedFormat &again = m_format;
    again.reset();
    QString text;
    for (std::size_t i = 0; i < m_record.size(); ++i) {
        const Recorded &item = m_record[i];
        if (item.sent) {
            if (!again.hex()) {
                QString shown = QString::fromUtf8(item.bytes);
                shown.remove(QChar(del));
                shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
                shown.replace(u'\r', u'\n');
                text += shown;
            }
            continue;
        }
        again.add(item.bytes, item.time, text);
        const bool pauseFollows = i + 1 == m_record.size()
                                  || m_record[i + 1].time - item.time >= displayIntervalMs;
        if (pauseFollows)
            again.endBurst(text);
    }
    clear();
    QTextCursor end(document());
    end.insertText(text);
    trimScrollback();
    moveCursor(QTextCursor::End);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void Terminal::flushReceived()
{
    m_display.stop();
    m_format.endBurst(m_received);
    if (m_received.isEmpty())
        return;
    appendAtEnd(std::exchange(m_received, QString()));
}
