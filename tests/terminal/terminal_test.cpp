// The Terminal view over real pseudo-terminals (offscreen): the test holds the master side.
#include "eventloopwait.h"
#include "fiforescue.h"
#include "openwatch.h"
#include "pty.h"
#include "ptyio.h"
#include "ptystreamer.h"
#include "smalldisk.h"
#include "terminal/filesender.h"
#include "terminal/pasteguard.h"
#include "terminal/receivedformat.h"
#include "terminal/sendbar.h"
#include "terminal/terminal.h"
#include "terminal/terminallog.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace {

// A Terminal whose beep is counted instead of sounded, so a test can assert how many times the
// view refused a key.
class RecordingTerminal : public Terminal
{
public:
    // Rows reset it to zero before each key, so a count belongs to one press only.
    int beeps = 0;

protected:
    void beep() override { ++beeps; }
};

// Each test starts with a shown view already connected to the slave end of a fresh
// pseudo-terminal, while the test reads and writes the master end to play the board.
class TerminalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An assertion failing in SetUp ends the test before its body runs, so no test touches a
        // view that has no line.
        ASSERT_TRUE(m_pty.isOpen());

        m_view.resize(500, 300);
        m_view.show();
        // The later tests that reopen the line use these same trailing arguments.
        ASSERT_TRUE(m_view.openConnections(m_pty.slavePath(), 9600, 8, 0, 1));
        ASSERT_TRUE(m_view.connected());
    }

    // sendEvent delivers the key synchronously and straight to the view, without focus or a window
    // manager, so the view's key handling has run by the time press returns.
    void press(int key, const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(&m_view, &event);
    }
    // What reached the board since the last call: a marker sent after it tells where it ends.
    QByteArray onTheWire()
    {
        // The marker goes out by the same path as typed text, behind anything already sent, so
        // reading up to it collects exactly the earlier bytes and leaves the line empty for the
        // next check.
        m_view.transmitCharacters(QStringLiteral("~"));
        QByteArray bytes = ptyio::readThrough(m_pty.masterFd(), '~');
        // If the marker never came, the bytes returned are not what was sent, and this flags it
        // before the comparison does.
        EXPECT_TRUE(bytes.endsWith('~'));
        // For example, a wire holding "a~" yields "a".
        bytes.chop(1);
        return bytes;
    }
    bool shows(const QString &text)
    {
        // qWaitFor processes events while it polls, so received data gets drawn; false means the
        // text never matched within eventCeilingMs.
        return QTest::qWaitFor([&] { return m_view.toPlainText() == text; }, eventCeilingMs);
    }
    bool readerGone()
    {
        // Polls the count of reader threads that ptyio reports until it drops to zero.
        return QTest::qWaitFor([&] { return ptyio::readerThreads() == 0; }, eventCeilingMs);
    }
    // The next test counts reader threads from none.
    void TearDown() override
    {
        // Closing here makes the reader's end visible to this test's check, rather than happening
        // during destruction where nothing checks it.
        m_view.closeConnections();
        EXPECT_TRUE(readerGone());
    }

    // Members are destroyed in reverse order of declaration, so the view goes before the
    // pseudo-terminal it has open.
    PseudoTerminal m_pty;
    RecordingTerminal m_view;
};

} // namespace

// Each row resets the view, seeds it with text as if received, presses one key, then checks the
// view, the bytes on the wire and the beeps. For example, Backspace after received "ok" erases the
// "k" and sends 0x7f, while Backspace with nothing of its own to erase, in an empty view or after
// a line end, sends nothing and beeps once.
TEST_F(TerminalTest, KeysOnTheWireAndInTheView)
{
    struct Row
    {
        const char *name;
        QString before; // received text already in the view
        // Whether Return goes out as CR LF instead of CR alone.
        bool crlf;
        int key;
        QString text;
        Qt::KeyboardModifiers modifiers;
        // The exact bytes expected on the wire for the key.
        QByteArray sent;
        std::optional<QString> shown; // none: whatever the text view makes of it
        // The number of times the view is expected to refuse the key.
        int beeps;
    };
    const QString ok = QStringLiteral("ok");
    // A received lone CR shows as a line end, just as CR LF does. Arrows and forward delete send
    // nothing and change nothing. A character beyond the BMP is a surrogate pair in QString but
    // goes out as its four UTF-8 bytes. Text starting with NUL sends nothing.
    const Row rows[] = {
            {"Return with crlf", ok, true, Qt::Key_Return, "\r", {}, "\r\n", "ok\n", 0},
            {"Return without crlf", ok, false, Qt::Key_Return, "\r", {}, "\r", "ok\n", 0},
            {"keypad Enter with crlf",
             ok,
             true,
             Qt::Key_Enter,
             "\r",
             Qt::KeypadModifier,
             "\r\n",
             "ok\n",
             0},
            {"letter", ok, true, Qt::Key_A, "a", {}, "a", "oka", 0},
            {"tab", ok, false, Qt::Key_Tab, "\t", {}, "\t", "ok\t", 0},
            {"Ctrl+C", ok, false, Qt::Key_C, "\x03", Qt::ControlModifier, "\x03", std::nullopt, 0},
            {"Backspace after a character", ok, false, Qt::Key_Backspace, "\b", {}, "\x7f", "o", 0},
            {"Backspace in an empty view", "", false, Qt::Key_Backspace, "\b", {}, "", "", 1},
            {"Backspace after a line end",
             "ok\n",
             false,
             Qt::Key_Backspace,
             "\b",
             {},
             "",
             "ok\n",
             1},
            {"Backspace after a carriage return",
             "ok\r",
             false,
             Qt::Key_Backspace,
             "\b",
             {},
             "",
             "ok\n",
             1},
            {"accented letter", ok, false, Qt::Key_Eacute, "é", {}, "\xc3\xa9", "oké", 0},
            {"letter beyond the BMP", ok, false, 0, "😀", {}, "\xf0\x9f\x98\x80", "ok😀", 0},
            {"arrow", ok, false, Qt::Key_Left, "", {}, "", "ok", 0},
            {"forward delete", ok, false, Qt::Key_Delete, "\x7f", {}, "", "ok", 0},
            {"text starting with NUL",
             ok,
             false,
             Qt::Key_At,
             QString(QChar(0)),
             Qt::ControlModifier,
             "",
             std::nullopt,
             0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing and resetting the counter keep one row's text and beeps from deciding the next
        // row's result.
        m_view.clear();
        m_view.beeps = 0;
        // Backspace is judged against what is already in the view, so the seed decides between
        // erasing and beeping.
        m_view.insertReceivedBytes(row.before.toUtf8());
        m_view.setCrlfEnable(row.crlf);
        press(row.key, row.text, row.modifiers);
        // Rows with no expected text, such as Ctrl+C, skip this check and are judged on the wire
        // and the beeps alone.
        if (row.shown) {
            EXPECT_EQ(m_view.toPlainText(), *row.shown);
        }
        // Reading the wire also drains it, so the next row starts with an empty line.
        EXPECT_EQ(onTheWire(), row.sent);
        EXPECT_EQ(m_view.beeps, row.beeps);
    }
}

// The selection over "el" is neither replaced nor used as an insertion point: the letter lands
// after "hello" and goes out alone.
TEST_F(TerminalTest, TypingGoesToTheEndWhereverTheCaretWas)
{
    m_view.insertInput(QStringLiteral("hello"));
    QTextCursor start = m_view.textCursor();
    start.setPosition(1);
    start.setPosition(3, QTextCursor::KeepAnchor);
    m_view.setTextCursor(start);
    press(Qt::Key_X, QStringLiteral("x"));
    EXPECT_EQ(m_view.toPlainText(), "hellox");
    EXPECT_EQ(onTheWire(), "x");
}

TEST_F(TerminalTest, OnlyALeadingCarriageReturnIsExpanded)
{
    m_view.setCrlfEnable(true);
    EXPECT_TRUE(m_view.crlfEnabled());
    // Only the CR at the very start of the string becomes CR LF; the inner CR between "ab" and "c"
    // goes out unchanged.
    m_view.transmitCharacters(QStringLiteral("\rab\rc"));
    EXPECT_EQ(onTheWire(), "\r\nab\rc");
    m_view.transmitCharacters(QStringLiteral("grüß"));
    // An empty string sends nothing, so the wire holds only "grüß" in UTF-8: ü is c3 bc and ß is
    // c3 9f.
    m_view.transmitCharacters(QString());
    EXPECT_EQ(onTheWire(), "gr\xc3\xbc\xc3\x9f") << "text is sent as UTF-8";
}

// A paste goes out as if typed, and each clipboard line end, whether LF, CR LF or CR, becomes one
// line end. That is CR LF with crlf on and CR without. The view shows it once as "\n". For
// example, "a\nb\r\nc\r" with crlf on sends "a\r\nb\r\nc\r\n".
TEST_F(TerminalTest, PastedTextIsSentAsTypedAndShownOnce)
{
    struct Row
    {
        const char *name;
        bool crlf;
        QString clipboard;
        QByteArray sent;
        QString shown;
    };
    const Row rows[] = {
            {"one word", false, "pasted", "pasted", "> pasted"},
            {"lines with crlf", true, "a\nb\r\nc\r", "a\r\nb\r\nc\r\n", "> a\nb\nc\n"},
            {"lines without crlf", false, "a\nb\r\nc", "a\rb\rc", "> a\nb\nc"},
            {"accents", false, "é", "\xc3\xa9", "> é"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_view.clear();
        m_view.insertInput(QStringLiteral("> "));
        m_view.setCrlfEnable(row.crlf);
        // The clipboard is filled before the shortcut, because the paste reads it when the key
        // arrives.
        QGuiApplication::clipboard()->setText(row.clipboard);
        // "\x16" is the control character that Ctrl+V produces, as a real key event would carry
        // it.
        press(Qt::Key_V, QStringLiteral("\x16"), Qt::ControlModifier);
        EXPECT_EQ(m_view.toPlainText(), row.shown);
        EXPECT_EQ(onTheWire(), row.sent);
    }
    // The edit menu's paste takes the same way.
    m_view.clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("menu"));
    m_view.paste();
    EXPECT_EQ(m_view.toPlainText(), "menu");
    EXPECT_EQ(onTheWire(), "menu");
}

// The clipboard is first left empty, then given only image data. In both cases neither the
// shortcut nor paste() may change the view or send anything.
TEST_F(TerminalTest, PasteWithoutTextOnTheClipboardDoesNothing)
{
    m_view.insertInput(QStringLiteral("> "));
    QGuiApplication::clipboard()->clear();
    // setMimeData hands the object to the clipboard, which owns it from then on, so the test never
    // deletes it.
    QMimeData *image = new QMimeData;
    image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG"));
    // The null entry leaves the clipboard as cleared, so the first pass checks an empty clipboard
    // and the second a non-text one.
    for (QMimeData *content : {static_cast<QMimeData *>(nullptr), image}) {
        if (content)
            QGuiApplication::clipboard()->setMimeData(content);
        EXPECT_FALSE(PasteGuard::clipboardHoldsText());
        press(Qt::Key_V, QStringLiteral("\x16"), Qt::ControlModifier);
        m_view.paste();
        EXPECT_EQ(m_view.toPlainText(), "> ");
        EXPECT_EQ(onTheWire(), "");
    }
}

// The guard is an event filter: Ctrl+V reaches the edit only while the clipboard holds text, and
// every other key passes through.
TEST(PasteGuardTest, SwallowsThePasteShortcutOnlyWhileTheClipboardHoldsNoText)
{
    // Counts the paste shortcuts that reach the edit itself.
    struct Edit : QPlainTextEdit
    {
        int pasteKeys = 0;
        void keyPressEvent(QKeyEvent *event) override
        {
            // matches returns a bool, so each paste shortcut that gets through adds exactly one.
            pasteKeys += event->matches(QKeySequence::Paste);
            QPlainTextEdit::keyPressEvent(event);
        }
    } edit;
    edit.installEventFilter(new PasteGuard(&edit));
    edit.show();
    const auto pasteKey = [&] {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
        QCoreApplication::sendEvent(&edit, &event);
    };
    QGuiApplication::clipboard()->clear();
    pasteKey();
    // Zero means the filter swallowed the key before the edit's own handler saw it.
    EXPECT_EQ(edit.pasteKeys, 0);
    EXPECT_EQ(edit.toPlainText(), "");
    QGuiApplication::clipboard()->setText(QStringLiteral("/dev/ttyX*"));
    pasteKey();
    EXPECT_EQ(edit.pasteKeys, 1);
    EXPECT_EQ(edit.toPlainText(), "/dev/ttyX*");
    // Other keys pass whatever the clipboard holds.
    QGuiApplication::clipboard()->clear();
    QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(&edit, &letter);
    EXPECT_EQ(edit.toPlainText(), "/dev/ttyX*a");
}

// The first write ends with a UTF-8 lead byte. The view shows "Gr" and holds the byte back until
// the next write completes "ü". A CR at the end of a write shows as a line end at once, and the LF
// that follows in the next write adds no second one.
TEST_F(TerminalTest, ReceivedTextInOrderAcrossChunks)
{
    // A character split between two writes, CR LF split between two writes, a lone CR, NUL and
    // an invalid byte.
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "Gr\xc3"));
    ASSERT_TRUE(shows("Gr"));
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(),
                                "\xbc\xc3\x9f"
                                "e\r"));
    ASSERT_TRUE(shows("Grüße\n"));
    // The length is given explicitly because the literal holds a NUL, where the char* constructor
    // would stop. That is 22 bytes: "\n" 1, "zwei" 5, "\r" 6, "drei" 10, "\n" 11, "nul" 14, NUL
    // 15, "after" 20, 0xff 21, "!" 22.
    const QByteArray rest("\nzwei\rdrei\nnul\0after\xff!", 22);
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), rest));
    // The NUL is kept as a character, the lone CR between "zwei" and "drei" becomes a line end,
    // and the invalid 0xff becomes U+FFFD.
    QString expected = QStringLiteral("Grüße\nzwei\ndrei\nnul");
    expected += QChar(0);
    expected += QStringLiteral("after\ufffd!");
    EXPECT_TRUE(shows(expected));
}

TEST_F(TerminalTest, EndlessLineIsBrokenForDisplayWithNothingLost)
{
    QByteArray sent;
    // Counters are added until at least 3 × maxLineLength + 100 bytes, so three display lines fill
    // completely and a fourth holds the rest, at least 100 characters.
    for (int i = 0; sent.size() < 3 * Terminal::maxLineLength + 100; ++i)
        sent += QByteArray::number(i) + ',';
    // More than the line buffers: written from a thread while the view takes it in.
    std::thread writer([&] { ptyio::writeAll(m_pty.masterFd(), sent + "\nend"); });
    const bool arrived = QTest::qWaitFor([&] { return m_view.toPlainText().endsWith("\nend"); },
                                         eventCeilingMs);
    // Joined before the assertion: a std::thread still joinable when destroyed calls
    // std::terminate, which would end the whole run instead of failing one test.
    writer.join();
    ASSERT_TRUE(arrived);
    const QStringList lines = m_view.toPlainText().split(u'\n');
    // Three full lines, the remainder, and "end".
    ASSERT_EQ(lines.size(), 5);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].size(), Terminal::maxLineLength);
    // Joining the first four lines gives back the bytes exactly, so breaking the line added no
    // characters and dropped none.
    EXPECT_EQ(lines.mid(0, 4).join(QString()).toUtf8(), sent);
}

// Received text is appended after the existing text without moving the user's selection of "ell",
// positions 1 to 4.
TEST_F(TerminalTest, ReceivedTextGoesToTheEndAndKeepsTheSelection)
{
    m_view.insertInput(QStringLiteral("hello"));
    QTextCursor selection = m_view.textCursor();
    selection.setPosition(1);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    m_view.setTextCursor(selection);
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), " world"));
    ASSERT_TRUE(shows("hello world"));
    EXPECT_EQ(m_view.textCursor().selectedText(), "ell");
}

TEST_F(TerminalTest, UnpluggedAdapterEndsTheInputAndTheViewStays)
{
    QSignalSpy ended(&m_view, &Terminal::inputEnded);
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "bye\n"));
    ASSERT_TRUE(shows("bye\n"));
    // Closing the master makes the slave side end, as pulling out an adapter would.
    m_pty.closeMaster();
    // Exactly one inputEnded is expected: the end is reported once, not on every failed read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, eventCeilingMs));
    EXPECT_FALSE(m_view.connected());
    EXPECT_EQ(m_view.inputFileDescriptor(), -1);
    EXPECT_EQ(m_view.outputFileDescriptor(), -1) << "the gone device is still held";
    EXPECT_TRUE(readerGone()) << "a reader left after the end could spin";
    // Nothing typed pretends to be sent, nor does a paste.
    press(Qt::Key_A, QStringLiteral("a"));
    // After the end, a letter, Return and a paste must neither show locally nor count as sent, so
    // the view keeps only the earlier "bye\n".
    press(Qt::Key_Return, QStringLiteral("\r"));
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    m_view.paste();
    EXPECT_EQ(m_view.toPlainText(), "bye\n");
    // The device node is no longer open anywhere in the process.
    const QString node = QFileInfo(m_pty.slavePath()).canonicalFilePath();
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files))
        EXPECT_NE(fd.symLinkTarget(), node);
}

TEST_F(TerminalTest, EndlessFloodIsBoundedInCharacters)
{
    // More than the bound, in lines the view breaks at their maximum length.
    const QByteArray chunk(Terminal::maxLineLength, 'x');
    std::thread writer([&] {
        // 2 × maxScrollbackCharacters / maxLineLength chunks make twice the bound, so trimming
        // must happen.
        for (int i = 0; i < 2 * Terminal::maxScrollbackCharacters / chunk.size(); ++i)
            ptyio::writeAll(m_pty.masterFd(), chunk);
        ptyio::writeAll(m_pty.masterFd(), "\nend");
    });
    // Polled by the last line alone: the whole text is large.
    const bool arrived
            = runLoopUntil([&] { return m_view.document()->lastBlock().text() == "end"; },
                           30000,
                           50);
    writer.join();
    ASSERT_TRUE(arrived);
    // The kept text stays at or under the bound but above half of it, so trimming does not empty
    // the view.
    EXPECT_LE(m_view.document()->characterCount(), Terminal::maxScrollbackCharacters);
    EXPECT_GE(m_view.document()->characterCount(), Terminal::maxScrollbackCharacters / 2);
    // What is kept is the newest, from a line start on.
    const QStringList lines = m_view.toPlainText().split(u'\n');
    // The last entry, "end", is excluded. Every other line being full shows the trimming cut whole
    // lines from the top and none midway.
    for (qsizetype i = 0; i < lines.size() - 1; ++i)
        ASSERT_EQ(lines.at(i).size(), Terminal::maxLineLength) << "line " << i;
}

TEST_F(TerminalTest, ClosingTwiceChangesNothing)
{
    // The fixture has already connected, so the first close does the work and the second must be a
    // no-op.
    m_view.closeConnections();
    m_view.closeConnections();
    EXPECT_FALSE(m_view.connected());
    EXPECT_EQ(m_view.inputFileDescriptor(), -1);
    EXPECT_EQ(m_view.outputFileDescriptor(), -1);
    EXPECT_TRUE(readerGone());
    // Reopening works and shows only what arrives from then on.
    ASSERT_TRUE(m_view.openConnections(m_pty.slavePath(), 115200, 8, 0, 1));
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "again"));
    EXPECT_TRUE(shows("again"));
}

TEST_F(TerminalTest, FailedOpenLeavesNothingOpen)
{
    m_view.closeConnections();
    // A missing path and then a folder: both opens must fail.
    EXPECT_FALSE(m_view.openConnections(QStringLiteral("/nonexistent/ttyQ9"), 9600, 8, 0, 1));
    EXPECT_FALSE(m_view.openConnections(QDir::tempPath(), 9600, 8, 0, 1));
    // Neither failure leaves a descriptor or a reader thread behind.
    EXPECT_EQ(m_view.inputFileDescriptor(), -1);
    EXPECT_EQ(m_view.outputFileDescriptor(), -1);
    EXPECT_TRUE(readerGone());
}

// Run under AddressSanitizer: the reader must never reach a closed or destroyed view.
TEST(TerminalStreamingTest, CloseAndDestroyWhileDataStreamsIn)
{
    // Both orders are run: an explicit close and then destruction, and destruction alone while the
    // line is open.
    for (const bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "closed, then destroyed" : "destroyed while open");
        PseudoTerminal pty;
        ASSERT_TRUE(pty.isOpen());
        auto view = std::make_unique<Terminal>();
        view->show();
        ASSERT_TRUE(view->openConnections(pty.slavePath(), 115200, 8, 0, 1));
        // The streamer keeps data arriving, and waiting for more than 50 blocks ensures the reader
        // is busy when the close or destruction happens.
        PtyStreamer streamer(pty.masterFd());
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->document()->blockCount() > 50; },
                                    eventCeilingMs));
        if (closeFirst) {
            view->closeConnections();
            // The short waits let queued events and the reader run after the close or destruction,
            // which is when AddressSanitizer would catch an access to a freed view.
            QTest::qWait(20);
        }
        view.reset();
        QTest::qWait(50);
        // The streamer stops only after the view is gone, so data is still flowing while the view
        // is destroyed.
        streamer.stop();
        EXPECT_TRUE(QTest::qWaitFor([&] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
        QTest::qWait(20);
    }
}

TEST(SendBarTest, HexTextParsesToBytesOrIsRefused)
{
    struct Row
    {
        QString text;
        std::optional<QByteArray> bytes;
    };
    // Bytes may be spaced, run together, "0x"-prefixed or split by commas and colons. A blank
    // field gives an empty array rather than a refusal. An odd digit count, a pair split by a
    // space, non-hex letters and non-ASCII text are all refused.
    const Row rows[] = {
            {"55 AA 0D", QByteArray("\x55\xaa\x0d")},
            {"55aa0d", QByteArray("\x55\xaa\x0d")},
            {"0x55,0xaa:00", QByteArray("\x55\xaa\x00", 3)},
            {"  ", QByteArray()},
            {"5", std::nullopt},
            {"5 5", std::nullopt},
            {"GG", std::nullopt},
            {"55 é", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        QString error;
        EXPECT_EQ(SendBar::parseHex(row.text, &error), row.bytes);
        // An error text is set exactly when the parse is refused.
        EXPECT_EQ(error.isEmpty(), row.bytes.has_value());
    }
    // Every ending survives a round trip through its name.
    for (const SendBar::Ending ending :
         {SendBar::Ending::None, SendBar::Ending::Cr, SendBar::Ending::Lf, SendBar::Ending::CrLf})
        EXPECT_EQ(SendBar::endingFromName(SendBar::endingName(ending)), ending);
    // The spelling "CRLF" is not one of the names endingName produces, so it maps to no ending.
    EXPECT_EQ(SendBar::endingFromName(QStringLiteral("CRLF")), std::nullopt);
}

TEST_F(TerminalTest, SendBarSendsLinesWithTheirEndingAndKeepsAHistory)
{
    SendBar bar;
    // With the view as context object, the connection ends if the view is destroyed first.
    QObject::connect(&bar, &SendBar::send, &m_view, [this](const QByteArray &b, const QString &s) {
        m_view.sendBytes(b, s);
    });
    struct Row
    {
        const char *name;
        SendBar::Ending ending;
        bool hex;
        QString typed;
        QByteArray sent;
        QString shown;
    };
    // Any ending shows in the view as one "\n". A hex line shows as typed plus "\n" even with no
    // ending, while the wire gets only the parsed bytes. An empty line with CR LF still sends
    // "\r\n".
    const Row rows[] = {
            {"CR LF", SendBar::Ending::CrLf, false, "AT", "AT\r\n", "AT\n"},
            {"CR", SendBar::Ending::Cr, false, "AT", "AT\r", "AT\n"},
            {"LF", SendBar::Ending::Lf, false, "grüß", "gr\xc3\xbc\xc3\x9f\n", "grüß\n"},
            {"no ending", SendBar::Ending::None, false, "+++", "+++", "+++"},
            {"hex", SendBar::Ending::None, true, "55 AA 0D", "\x55\xaa\x0d", "55 AA 0D\n"},
            {"empty line", SendBar::Ending::CrLf, false, "", "\r\n", "\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_view.clear();
        bar.setEnding(row.ending);
        bar.setHexMode(row.hex);
        bar.field()->setText(row.typed);
        QTest::keyClick(bar.field(), Qt::Key_Return);
        EXPECT_EQ(onTheWire(), row.sent);
        EXPECT_EQ(m_view.toPlainText(), row.shown);
        // A line that was sent clears the field.
        EXPECT_TRUE(bar.field()->text().isEmpty());
    }
    // Hex that does not parse is kept in the field and sends nothing.
    bar.setHexMode(true);
    bar.field()->setText(QStringLiteral("5G"));
    QTest::keyClick(bar.field(), Qt::Key_Return);
    EXPECT_EQ(bar.field()->text(), "5G");
    // A non-empty tooltip shows why the hex text was refused.
    EXPECT_FALSE(bar.field()->toolTip().isEmpty());
    EXPECT_EQ(onTheWire(), "");

    // Up and Down walk what was sent, back to the line being written.
    EXPECT_EQ(bar.history(), (QStringList{"AT", "grüß", "+++", "55 AA 0D"}));
    bar.field()->setText(QStringLiteral("draft"));
    // Up moves from newest to oldest. The fifth press stays on "AT", the oldest entry, instead of
    // wrapping.
    const QStringList walk{"55 AA 0D", "+++", "grüß", "AT", "AT"};
    for (const QString &expected : walk) {
        QTest::keyClick(bar.field(), Qt::Key_Up);
        EXPECT_EQ(bar.field()->text(), expected);
    }
    // From "AT", two Downs pass "grüß" and land on "+++". Two more pass "55 AA 0D" and return to
    // the unsent draft.
    QTest::keyClick(bar.field(), Qt::Key_Down);
    QTest::keyClick(bar.field(), Qt::Key_Down);
    EXPECT_EQ(bar.field()->text(), "+++");
    QTest::keyClick(bar.field(), Qt::Key_Down);
    QTest::keyClick(bar.field(), Qt::Key_Down);
    EXPECT_EQ(bar.field()->text(), "draft");
}

TEST_F(TerminalTest, WithoutLocalEchoKeysAndLinesAreSentButNotShown)
{
    m_view.insertInput(QStringLiteral("> "));
    m_view.setLocalEcho(false);
    m_view.setCrlfEnable(true);
    press(Qt::Key_A, QStringLiteral("a"));
    press(Qt::Key_Return, QStringLiteral("\r"));
    press(Qt::Key_Backspace, QStringLiteral("\b"));
    QGuiApplication::clipboard()->setText(QStringLiteral("p"));
    m_view.paste();
    EXPECT_TRUE(m_view.sendBytes("line\n", QStringLiteral("line\n")));
    // Every way of sending still reaches the wire, in order: "a", Return as "\r\n" with crlf on,
    // Backspace as 0x7f, the paste, and the explicit line.
    EXPECT_EQ(onTheWire(), "a\r\n\x7fpline\n");
    // None of it reached the view, which still holds only "> ".
    EXPECT_EQ(m_view.toPlainText(), "> ");
    // The board's own echo shows.
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "a"));
    EXPECT_TRUE(shows("> a"));
    m_view.setLocalEcho(true);
    press(Qt::Key_B, QStringLiteral("b"));
    EXPECT_EQ(m_view.toPlainText(), "> ab");
    // Nothing goes out, nor shows, without a line.
    m_view.closeConnections();
    // sendBytes reports false on a closed line, and nothing is shown as if it were sent.
    EXPECT_FALSE(m_view.sendBytes("x", QStringLiteral("x")));
    EXPECT_EQ(m_view.toPlainText(), "> ab");
}

// Each chunk is added with its read time, and a burst ends after each chunk, which decides where
// hex rows close and where timestamps come from.
TEST(ReceivedFormatTest, TextAndHexWithAndWithoutTimes)
{
    // Stamps render local time of day to the millisecond, so "later" is exactly one second after
    // "stamp".
    const qint64 t0 = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678)).toMSecsSinceEpoch();
    const QString stamp = QStringLiteral("[03:04:05.678] ");
    const QString later = QStringLiteral("[03:04:06.678] ");
    struct Chunk
    {
        QByteArray bytes;
        qint64 time;
    };
    struct Row
    {
        const char *name;
        bool hex;
        bool timestamps;
        QList<Chunk> chunks; // a burst ends after each
        QString shown;
    };
    const Row rows[] = {
            {"text", false, false, {{"ab\r\ncd", t0}, {"\ne", t0}}, "ab\ncd\ne"},
            {"times at line starts from the read time",
             false,
             true,
             {{"ab\r\nc", t0}, {"d\n\ne", t0 + 1000}},
             stamp + "ab\n" + stamp + "cd\n" + later + "\n" + later + "e"},
            {"hex rows with offsets and ASCII",
             true,
             false,
             {{"0123456789abcdefXY", t0}, {"\x01\xff", t0}},
             "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
             "00000010  58 59                                             |XY|\n"
             "00000012  01 ff                                             |..|\n"},
            {"hex with a time per burst",
             true,
             true,
             {{"A", t0}, {"B", t0 + 1000}},
             stamp + "00000000  41" + QString(47, u' ') + " |A|\n" + later + "00000001  42"
                     + QString(47, u' ') + " |B|\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ReceivedFormat format;
        format.setHex(row.hex);
        format.setTimestamps(row.timestamps);
        QString out;
        for (const Chunk &chunk : row.chunks) {
            format.add(chunk.bytes, chunk.time, out);
            format.endBurst(out);
        }
        EXPECT_EQ(out, row.shown);
    }
}

TEST_F(TerminalTest, ViewsSwitchWithoutLosingOrReorderingWhatWasReceived)
{
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "one\r\ntwo\r\n"));
    ASSERT_TRUE(shows("one\ntwo\n"));
    // Hex view shows the raw bytes received, CR LF included as 0d 0a, not the displayed text, so
    // switching views rebuilds the text from what was received.
    m_view.setHexView(true);
    EXPECT_EQ(m_view.toPlainText(),
              "00000000  6f 6e 65 0d 0a 74 77 6f  0d 0a                    |one..two..|\n");
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "3"));
    // Data arriving in hex view is kept for the text view too: after switching back, "3" follows
    // in order.
    EXPECT_TRUE(runLoopUntil([&] { return m_view.toPlainText().contains("|3|"); }));
    m_view.setHexView(false);
    EXPECT_EQ(m_view.toPlainText(), "one\ntwo\n3");
    m_view.setTimestamps(true);
    const QStringList lines = m_view.toPlainText().split(u'\n');
    // Switching stamps on stamps each of the three lines already received.
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "));
    EXPECT_TRUE(lines[0].contains(stamped) && lines[0].endsWith("one")) << lines[0].toStdString();
    EXPECT_TRUE(lines[2].contains(stamped) && lines[2].endsWith("3")) << lines[2].toStdString();
    // A character split across the switch is completed by what follows.
    m_view.setTimestamps(false);
    // A lone lead byte shows nothing yet.
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "\xc3"));
    ASSERT_TRUE(runLoopUntil([&] { return m_view.toPlainText() == "one\ntwo\n3"; }));
    m_view.setHexView(true);
    // Switching views twice rebuilds the text without dropping the pending byte, so the next byte,
    // 0xa4, completes "ä".
    m_view.setHexView(false);
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "\xa4"));
    EXPECT_TRUE(runLoopUntil([&] { return m_view.toPlainText() == "one\ntwo\n3ä"; }));
    // Clearing empties the record too.
    m_view.clearScrollback();
    m_view.setHexView(true);
    // An empty hex view after clearing shows the received bytes were discarded too, not only the
    // text.
    EXPECT_EQ(m_view.toPlainText(), "");
}

// The stamp is the clock's reading when the reader read the line, not when the busy main thread
// drew it: the test's clock moves on by seven seconds once the reader has read.
TEST_F(TerminalTest, TimestampIsTheReadTimeNotTheDrawingTime)
{
    // The reader thread reads the clock while the test thread moves it, so both fields are atomic.
    struct Clock
    {
        std::atomic<qint64> now;
        std::atomic<bool> read = false;
    };
    const QDateTime readAt(QDate(2024, 5, 6), QTime(10, 0, 0, 250));
    // Shared ownership lets the clock outlive whichever holder, test or view, goes first.
    auto clock = std::make_shared<Clock>();
    clock->now = readAt.toMSecsSinceEpoch();
    m_view.setClock([clock] {
        clock->read = true;
        return clock->now.load();
    });
    ASSERT_TRUE(m_view.openConnections(m_pty.slavePath(), 9600, 8, 0, 1));
    m_view.setTimestamps(true);
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "late\n"));
    // The main thread is busy, serving no events, until the reader has read the line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A sleep rather than qWait processes no events, so nothing can be drawn before the clock is
    // moved on.
    while (!clock->read && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(clock->read);
    clock->now = readAt.addSecs(7).toMSecsSinceEpoch();
    ASSERT_TRUE(runLoopUntil([&] { return m_view.toPlainText().endsWith("late\n"); }));
    // mid(1, 12) skips the opening '[' of the stamp and takes the time, which must be the read
    // time and not seven seconds later.
    EXPECT_EQ(m_view.toPlainText().mid(1, 12), QStringLiteral("10:00:00.250"))
            << m_view.toPlainText().toStdString();
}

TEST_F(TerminalTest, LogKeepsWhatIsReceivedAndSentAcrossReopensAndStopsOnAWriteError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("board.log"));
    {
        // The earlier content must survive, so starting a log on an existing file appends to it.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier\n");
    }
    ASSERT_TRUE(m_view.log().start(path));
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "boot\r\nre"));
    ASSERT_TRUE(runLoopUntil([&] { return m_view.toPlainText() == "boot\nre"; }));
    m_view.sendBytes("AT\r\n", QStringLiteral("AT\n"));
    // Closed and opened again (a reconnect): the log goes on.
    m_view.closeConnections();
    ASSERT_TRUE(m_view.openConnections(m_pty.slavePath(), 9600, 8, 0, 1));
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "ok\n"));
    ASSERT_TRUE(runLoopUntil([&] { return m_view.toPlainText().endsWith("ok\n"); }));
    m_view.log().stop();
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The received CR LF is logged as "\n". The unfinished "re" is ended with a line break before
    // the sent line. The sent text is logged as shown, prefixed with "> ", and the log goes on
    // across the reopen.
    EXPECT_EQ(log.readAll(), "earlier\nboot\nre\n> AT\nok\n");

    QString error;
    EXPECT_FALSE(m_view.log().start(dir.filePath(QStringLiteral("no/such/folder/x.log")), &error));
    // The error carries the system's text for a missing path.
    EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(ENOENT))))
            << error.toStdString();
}

// The disk runs full part-way through a write: the log stops with the system's reason, and the
// view goes on and keeps its text.
TEST_F(TerminalTest, LogOnAFullDiskStopsWithTheSystemsReason)
{
    SmallDisk disk("8k");
    // Mounting the small file system needs root, so without it the test is skipped rather than
    // failed.
    if (!disk.ok())
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    const QString path = disk.filePath(QStringLiteral("board.log"));
    QSignalSpy failed(&m_view.log(), &TerminalLog::failed);
    ASSERT_TRUE(m_view.log().start(path));
    // One line larger than the file system: part of it is written, then the disk is full.
    m_view.log().sent(QByteArray(12000, 'x'), 0);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString(),
              QStringLiteral("The log to %1 stopped: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(ENOSPC))));
    // After the failure the log is stopped, not left half-working.
    EXPECT_FALSE(m_view.log().active());
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "more\n"));
    ASSERT_TRUE(runLoopUntil([&] { return m_view.toPlainText().endsWith("more\n"); }));
    // Still one failure after more data: the stopped log does not retry and report again.
    EXPECT_EQ(failed.count(), 1);
}

// What is not a regular file is neither logged to nor sent, nor even opened: a FIFO would hold the
// window up until its other end is opened, /dev/zero would be sent for ever, a terminal is
// another board's line.
TEST_F(TerminalTest, LogAndSendTakeOnlyARegularFile)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // 0600 keeps the FIFO private to the test's user.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    PseudoTerminal other;
    ASSERT_TRUE(other.isOpen());
    struct Case
    {
        const char *name;
        QString path;
        const char *reason;
        bool watched; // a path of the test's own, which nothing else opens
    };
    const Case cases[] = {
            {"Fifo", fifo, "regular file", true},
            {"Terminal", other.slavePath(), "device", true},
            {"EndlessDevice", QStringLiteral("/dev/zero"), "device", false},
            {"Folder", dir.path(), "folder", false},
    };
    FileSender sender;
    QSignalSpy finished(&sender, &FileSender::finished);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The watch is set up before either start, so any open of the path during them is seen.
        std::optional<OpenWatch> watch;
        if (c.watched) {
            watch.emplace(c.path);
            ASSERT_TRUE(watch->ok());
        }
        FifoRescue rescue(fifo);
        QString logError;
        const bool logged = m_view.log().start(c.path, &logError);
        QString sendError;
        const bool sent = sender.start(c.path, &m_view.line(), 115200, &sendError);
        rescue.done();
        // A rescue would mean an open blocked on the FIFO and had to be released.
        EXPECT_FALSE(rescue.rescued()) << "an open waited on the FIFO";
        EXPECT_FALSE(logged);
        EXPECT_FALSE(m_view.log().active());
        // Log and send each name the kind of path refused: "regular file" for the FIFO, "device",
        // or "folder".
        EXPECT_TRUE(logError.contains(QString::fromLatin1(c.reason))) << logError.toStdString();
        EXPECT_FALSE(sent);
        EXPECT_FALSE(sender.sending());
        EXPECT_TRUE(sendError.contains(QString::fromLatin1(c.reason))) << sendError.toStdString();
        if (watch) {
            EXPECT_FALSE(watch->opened());
        }
        // Stop and cancel after each case, so a wrongly started log or send does not carry into
        // the next case.
        m_view.log().stop();
        sender.cancel();
    }
    EXPECT_EQ(finished.count(), 0);
    // Nothing arrived on the master, so no case put bytes on the line.
    EXPECT_TRUE(ptyio::readFor(m_pty.masterFd(), 100).isEmpty()) << "nothing was sent";
}

// A file that shrinks or grows while it is sent is no longer the file that was chosen: the send
// stops with an error that says so rather than ending as sent.
TEST_F(TerminalTest, FileThatChangesSizeWhileSentStopsTheSend)
{
    QTemporaryDir dir;
    // 64 KiB at the paced rate takes many ticks, so the resize right after start lands mid-send.
    const QByteArray content(64 * 1024, 'a');
    struct Case
    {
        const char *name;
        qint64 sizeAfter;
    };
    const Case cases[] = {{"Shrinks", 16 * 1024}, {"Grows", 80 * 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(content), content.size());
        }
        FileSender sender;
        QSignalSpy finished(&sender, &FileSender::finished);
        ASSERT_TRUE(sender.start(path, &m_view.line(), 115200));
        ASSERT_TRUE(QFile::resize(path, c.sizeAfter));
        QByteArray received;
        ASSERT_TRUE(runLoopUntil(
                [&] {
                    // The master is drained on each poll while waiting for finished, so sent bytes
                    // are collected as they arrive.
                    ptyio::readSome(m_pty.masterFd(), received, 0);
                    return finished.count() == 1;
                },
                60000));
        // The first argument of finished is success and the second the error text.
        EXPECT_FALSE(finished.at(0).at(0).toBool()) << "ended as sent";
        const QString error = finished.at(0).at(1).toString();
        EXPECT_TRUE(error.contains(QStringLiteral("changed size"))) << error.toStdString();
        // The error names the new size, for example 16384 when the file shrank.
        EXPECT_TRUE(error.contains(QString::number(c.sizeAfter))) << error.toStdString();
        received += ptyio::readFor(m_pty.masterFd(), 100);
        // Less than the shrunken size was sent, so the send stopped soon after the change.
        EXPECT_LT(received.size(), 16 * 1024);
    }
}

TEST_F(TerminalTest, FileIsSentWholePacedAndCanBeCancelled)
{
    QTemporaryDir dir;
    QByteArray content;
    // char(i * 7) gives varied byte values, zero included, so a wrong or dropped byte shows up in
    // the comparison.
    for (int i = 0; i < 3000; ++i)
        content += char(i * 7);
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    FileSender sender;
    QSignalSpy finished(&sender, &FileSender::finished);
    QSignalSpy progress(&sender, &FileSender::progress);
    // 115200 bit/s: 230 bytes a 20 ms tick, so the file takes several ticks.
    ASSERT_TRUE(sender.start(path, &m_view.line(), 115200));
    EXPECT_TRUE(sender.sending());
    // A second start while one send runs is refused, and the first goes on.
    EXPECT_FALSE(sender.start(path, &m_view.line(), 115200)) << "one send at a time";
    QByteArray received;
    ASSERT_TRUE(runLoopUntil([&] {
        ptyio::readSome(m_pty.masterFd(), received, 0);
        // Both the finished signal and every byte are needed: finished may come before the last
        // bytes have been read here.
        return finished.count() == 1 && received.size() == content.size();
    }));
    EXPECT_EQ(received, content);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_GT(progress.count(), 5) << "paced over many ticks, not written at once";
    // The last progress report equals the file size.
    EXPECT_EQ(progress.last().at(0).toLongLong(), content.size());

    // Cancelled at once: only what the first tick gave the line goes out.
    ASSERT_TRUE(sender.start(path, &m_view.line(), 9600));
    sender.cancel();
    EXPECT_FALSE(sender.sending());
    // Cancelling emits finished at once, with success false.
    EXPECT_EQ(finished.count(), 2);
    EXPECT_FALSE(finished.at(1).at(0).toBool());
    EXPECT_LE(ptyio::readFor(m_pty.masterFd(), 100).size(), 20);

    // Nothing to send on: a missing file, a closed line.
    QString error;
    EXPECT_FALSE(sender.start(dir.filePath(QStringLiteral("none")), &m_view.line(), 9600, &error));
    // A missing file is refused with an error text.
    EXPECT_FALSE(error.isEmpty());
    m_view.closeConnections();
    // With the line closed, a start is refused even for a file that exists.
    EXPECT_FALSE(sender.start(path, &m_view.line(), 9600));
}
