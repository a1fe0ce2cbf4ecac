// The serial line over real pseudo-terminals: the test holds the master, the line opens the slave.
#include "eventloopwait.h"
#include "pty.h"
#include "ptyio.h"
#include "serial/customrate.h"
#include "serial/serialline.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <sys/ioctl.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <termios.h>

namespace {

// Records the reader's reports; thread-safe, since they come from the reader thread.
class RecordingLineClient : public SerialLineClient
{
public:
    void received(QByteArrayView bytes) override
    {
        std::lock_guard lock(m_mutex);
        m_bytes.append(bytes);
        m_largestChunk = std::max(m_largestChunk, bytes.size());
    }
    void inputEnded() override { m_ended = true; }

    QByteArray bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    qsizetype largestChunk() const
    {
        std::lock_guard lock(m_mutex);
        return m_largestChunk;
    }
    bool ended() const { return m_ended; }

private:
    mutable std::mutex m_mutex;
    QByteArray m_bytes;
    qsizetype m_largestChunk = 0;
    std::atomic<bool> m_ended = false;
};

class SerialLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.isOpen());
        // A reader of the previous test may still be on its way out; the thread counts below
        // are of this test's own.
        ASSERT_TRUE(QTest::qWaitFor([] { return ptyio::readerThreads() == 0; }, eventCeilingMs));
    }

    bool open(int baudrate = 9600, int bits = 8, int parity = 0, int stopBits = 1)
    {
        return m_line.open(m_pty.slavePath(), baudrate, bits, parity, stopBits);
    }
    bool readerGone()
    {
        return QTest::qWaitFor(
                [&] { return !m_line.readerRunning() && ptyio::readerThreads() == 0; },
                eventCeilingMs);
    }
    termios settings() const
    {
        termios t{};
        EXPECT_EQ(::tcgetattr(m_line.outputFileDescriptor(), &t), 0);
        return t;
    }

    PseudoTerminal m_pty;
    std::shared_ptr<RecordingLineClient> m_client = std::make_shared<RecordingLineClient>();
    SerialLine m_line{m_client};
};

} // namespace

TEST_F(SerialLineTest, FramingFollowsTheFourSettings)
{
    struct Row
    {
        const char *name;
        int bits, parity, stopBits;
        tcflag_t size;
        bool parityOn, odd, twoStops;
    };
    const Row rows[] = {
            {"8-N-1", 8, 0, 1, CS8, false, false, false},
            {"7-E-1", 7, 2, 1, CS7, true, false, false},
            {"7-O-2", 7, 1, 2, CS7, true, true, true},
            {"5 bits give 8", 5, 0, 1, CS8, false, false, false},
            {"6 bits give 8", 6, 0, 1, CS8, false, false, false},
            {"parity 3 is even", 8, 3, 1, CS8, true, false, false},
            {"parity -1 is even", 8, -1, 1, CS8, true, false, false},
            {"0 stop bits give 1", 8, 0, 0, CS8, false, false, false},
            {"3 stop bits give 2", 8, 0, 3, CS8, false, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const tcflag_t flags = framingFlags(row.bits, row.parity, row.stopBits);
        EXPECT_EQ(flags & CSIZE, row.size);
        EXPECT_EQ((flags & PARENB) != 0, row.parityOn);
        EXPECT_EQ((flags & PARODD) != 0, row.odd);
        EXPECT_EQ((flags & CSTOPB) != 0, row.twoStops);
        EXPECT_EQ(flags & ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB), 0u);

        // A pseudo-terminal always keeps CS8 and no PARENB; the other two bits reach the device.
        ASSERT_TRUE(open(9600, row.bits, row.parity, row.stopBits));
        const termios t = settings();
        EXPECT_EQ((t.c_cflag & PARODD) != 0, row.odd);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.twoStops);
        m_line.close();
    }
}

TEST_F(SerialLineTest, LineIsRawWithReceiverOnAndNoFlowControl)
{
    // Start from a cooked line with hardware flow control, as a device may be left.
    termios cooked{};
    ASSERT_EQ(::tcgetattr(m_pty.masterFd(), &cooked), 0);
    cooked.c_iflag |= ICRNL | IXON | IXOFF;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    cooked.c_cflag |= CRTSCTS;
    ASSERT_EQ(::tcsetattr(m_pty.masterFd(), TCSANOW, &cooked), 0);

    ASSERT_TRUE(open());
    const termios t = settings();
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(SerialLineTest, RawLinePassesEveryByteAndEchoesNothing)
{
    ASSERT_TRUE(open());
    // XON, XOFF, CR, an interrupt character, DEL, NUL and a high byte, then an end marker.
    const QByteArray sent("a\x11\x13\r\x03\x7f\0\xff\r\nz", 12);
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), sent));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_client->bytes().size() >= sent.size(); },
                                eventCeilingMs));
    EXPECT_EQ(m_client->bytes(), sent);
    EXPECT_TRUE(ptyio::readFor(m_pty.masterFd(), 100).isEmpty()) << "echoed back to the board";
}

TEST_F(SerialLineTest, SpeedsWithAndWithoutABConstant)
{
    struct Row
    {
        int baudrate;
        int expected;
    };
    // A speed of zero would hang the line up: it keeps the device's speed (here 9600 from before).
    const Row rows[] = {{9600, 9600},
                        {115200, 115200},
                        {250000, 250000},
                        {74880, 74880},
                        {1000000, 1000000},
                        {0, 1000000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.baudrate);
        ASSERT_TRUE(open(row.baudrate));
        int output = 0;
        int input = 0;
        ASSERT_TRUE(readRates(m_line.outputFileDescriptor(), &output, &input));
        EXPECT_EQ(output, row.expected);
        EXPECT_EQ(input, row.expected);
        m_line.close();
    }
    ASSERT_TRUE(open(115200));
    const termios t = settings();
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B115200));
}

TEST_F(SerialLineTest, DescriptorsAreSeparateNonBlockingAndNotInherited)
{
    ASSERT_TRUE(open());
    const int input = m_line.inputFileDescriptor();
    const int output = m_line.outputFileDescriptor();
    ASSERT_GE(input, 0);
    ASSERT_GE(output, 0);
    EXPECT_NE(input, output);
    EXPECT_EQ(::fcntl(input, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(::fcntl(output, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY | O_NONBLOCK);
    EXPECT_TRUE(::fcntl(input, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(output, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(m_line.inputConnected() && m_line.outputConnected());
}

TEST_F(SerialLineTest, PathIsTakenAsUtf8)
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("Gerät-ü"));
    ASSERT_EQ(::symlink(QFile::encodeName(m_pty.slavePath()).constData(),
                        link.toUtf8().constData()),
              0);
    ASSERT_TRUE(m_line.open(link, 9600, 8, 0, 1));
    m_line.write("ok");
    EXPECT_EQ(ptyio::readThrough(m_pty.masterFd(), 'k'), "ok");
}

TEST_F(SerialLineTest, FailedOpensLeaveNothingOpen)
{
    EXPECT_FALSE(m_line.open(QStringLiteral("/nonexistent/ttyQ9"), 9600, 8, 0, 1));
    EXPECT_EQ(m_line.inputFileDescriptor(), -1);
    EXPECT_EQ(m_line.outputFileDescriptor(), -1);

    // A folder opens for reading but never for writing: the input is closed again.
    QTemporaryDir dir;
    EXPECT_FALSE(m_line.open(dir.path(), 9600, 8, 0, 1));
    EXPECT_EQ(m_line.inputFileDescriptor(), -1);
    EXPECT_EQ(m_line.outputFileDescriptor(), -1);
    EXPECT_TRUE(readerGone());

    m_line.close();
    m_line.close();
    EXPECT_FALSE(m_line.inputConnected());
}

TEST_F(SerialLineTest, ChunksArriveWholeAndInOrder)
{
    ASSERT_TRUE(open());
    QByteArray sent;
    for (int i = 0; sent.size() < 200 * 1024; ++i)
        sent += QByteArray::number(i) + ' ';
    // Written in pieces that do not line up with the reader's chunks.
    for (qsizetype at = 0; at < sent.size(); at += 777)
        ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(),
                                    QByteArrayView(sent).sliced(at).first(
                                            qMin<qsizetype>(777, sent.size() - at))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_client->bytes().size() >= sent.size(); }, 20000));
    EXPECT_EQ(m_client->bytes(), sent);
    EXPECT_LE(m_client->largestChunk(), 1024);
}

TEST_F(SerialLineTest, ClosingWakesTheReaderAtOnce)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(m_line.readerRunning());
    EXPECT_EQ(ptyio::readerThreads(), 1);
    m_line.close();
    EXPECT_EQ(m_line.inputFileDescriptor(), -1);
    EXPECT_EQ(m_line.outputFileDescriptor(), -1);
    // Generous bound; the real figure is measured by the terminal benchmark.
    EXPECT_TRUE(readerGone());
    EXPECT_FALSE(m_client->ended()) << "a close is not an end of input";
}

TEST_F(SerialLineTest, HangUpEndsTheInputAfterTheLastBytes)
{
    ASSERT_TRUE(open());
    ASSERT_TRUE(ptyio::writeAll(m_pty.masterFd(), "last words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_client->bytes() == "last words"; }, eventCeilingMs));
    // The adapter is unplugged.
    m_pty.closeMaster();

    ASSERT_TRUE(QTest::qWaitFor([&] { return m_client->ended(); }, eventCeilingMs));
    EXPECT_EQ(m_line.inputFileDescriptor(), -1);
    EXPECT_FALSE(m_line.inputConnected());
    EXPECT_GE(m_line.outputFileDescriptor(), 0) << "keys are still written";
    // The reader has ended: nothing is left that could spin.
    EXPECT_TRUE(readerGone());
    m_line.write("x");
    m_line.close();
}

TEST_F(SerialLineTest, WritesTheLineCannotTakeAreQueuedInOrder)
{
    ASSERT_TRUE(open());
    // More than the pseudo-terminal buffers while nobody reads the master.
    QByteArray sent;
    for (int i = 0; sent.size() < 256 * 1024; ++i)
        sent += QByteArray::number(i) + '\n';
    m_line.write(QByteArrayView(sent).first(100 * 1024));
    m_line.write(QByteArrayView(sent).sliced(100 * 1024));
    EXPECT_GT(m_line.pendingOutput(), 0);

    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                got += ptyio::readFor(m_pty.masterFd(), 0);
                return got.size() >= sent.size();
            },
            20000));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(m_line.pendingOutput(), 0);
}

TEST_F(SerialLineTest, ControlLinesAndBreakNeedAnOpenDeviceThatHasThem)
{
    // Closed: nothing to set.
    EXPECT_FALSE(m_line.setControlLine(TIOCM_DTR, false));
    EXPECT_EQ(m_line.controlLine(TIOCM_DTR), std::nullopt);
    EXPECT_FALSE(m_line.sendBreak());
    // A pseudo-terminal has no modem lines: refused, not pretended.
    ASSERT_TRUE(open(9600));
    EXPECT_FALSE(m_line.setControlLine(TIOCM_RTS, false));
    EXPECT_EQ(m_line.controlLine(TIOCM_RTS), std::nullopt);
    // A break, when the device takes one, does not hold the caller for its length: a minute
    // here, so that however slow the machine, the call returns in a fraction of it.
    QElapsedTimer clock;
    clock.start();
    m_line.sendBreak(std::chrono::minutes(1));
    EXPECT_LT(clock.elapsed(), 30000);
    m_line.close();
}
