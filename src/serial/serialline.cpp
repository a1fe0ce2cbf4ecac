#include "serialline.h"

#include "serial/customrate.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int readChunk = 1024;

// The B constant for a rate, or B0 when the rate has none.
speed_t standardRate(int baudrate)
{
    static constexpr std::pair<int, speed_t> rates[] = {
            {50, B50},           {75, B75},           {110, B110},         {134, B134},
            {150, B150},         {200, B200},         {300, B300},         {600, B600},
            {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
            {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
            {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
            {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
            {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
            {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &[rate, constant] : rates) {
        if (rate == baudrate)
            return constant;
    }
    return B0;
}

// The device's own modes would echo every received byte back to the board, hold text back until
// a line end and swallow XON/XOFF bytes: the terminal needs the bytes as they are.
void makeRaw(termios &settings)
{
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF
                          | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~CRTSCTS;
    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

void closeDescriptor(int fd)
{
    // Linux releases the descriptor even when close is interrupted: never retry.
    if (fd >= 0)
        ::close(fd);
}

} // namespace

unsigned framingFlags(int bits, int parity, int stopBits)
{
    tcflag_t framing = bits == 7 ? CS7 : CS8;
    if (parity == 1)
        framing |= PARENB | PARODD;
    else if (parity != 0)
        framing |= PARENB;
    if (stopBits >= 2)
        framing |= CSTOPB;
    return framing;
}

int openPort(const QString &path, int baudrate, int bits, int parity, int stopBits, int flags)
{
    const QByteArray device = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(device.constData(), flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;

    // A device that takes no line settings is used as it is.
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return fd;
    settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    settings.c_cflag |= framingFlags(bits, parity, stopBits);
    makeRaw(settings);
    const speed_t standard = standardRate(baudrate);
    if (standard != B0) {
        // A custom rate set before leaves its input half behind unless it is cleared here.
        settings.c_cflag &= ~CIBAUD;
        ::cfsetispeed(&settings, standard);
        ::cfsetospeed(&settings, standard);
    }
    ::tcsetattr(fd, TCSANOW, &settings);
    // A zero speed would hang the line up, so a rate of zero or less keeps the device's speed.
    if (standard == B0 && baudrate > 0)
        setCustomRate(fd, baudrate);
    return fd;
}

// The reader of one open: shared by the line and the reader thread, so that closing never waits
// for the thread and the thread never outlives what it uses. The input descriptor belongs to the
// thread, which closes it when it ends; its number is never reused while the thread still waits
// on it.
struct SerialLine::Reader
{
    std::shared_ptr<SerialLineClient> client;
    std::atomic<int> inputfd{-1}; // what the main thread sees
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    int wakefd = -1;

    ~Reader() { closeDescriptor(wakefd); }

    void wake()
    {
        stopping = true;
        inputfd = -1;
        const eventfd_t one = 1;
        ::eventfd_write(wakefd, one);
    }

    void run(int fd)
    {
        char buffer[readChunk];
        bool ended = false;
        while (!stopping) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakefd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                ended = true;
                break;
            }
            if (stopping || fds[1].revents != 0)
                break;
            // Data still buffered when the device hangs up is read before the end is noticed.
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    client->received(QByteArrayView(buffer, n));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                ended = true;
                break;
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                ended = true;
                break;
            }
        }
        closeDescriptor(fd);
        if (ended && !stopping) {
            inputfd = -1;
            client->inputEnded();
        }
        finished = true;
    }
};

SerialLine::SerialLine(std::shared_ptr<SerialLineClient> client)
    : m_client(std::move(client))
{}

SerialLine::~SerialLine()
{
    close();
}

bool SerialLine::open(const QString &path, int baudrate, int bits, int parity, int stopBits)
{
    if (!openInput(path, baudrate, bits, parity, stopBits))
        return false;
    if (!openOutput(path, baudrate, bits, parity, stopBits)) {
        closeInput();
        return false;
    }
    return true;
}

bool SerialLine::openInput(const QString &path, int baudrate, int bits, int parity, int stopBits)
{
    closeInput();
    const int fd = openPort(path,
                            baudrate,
                            bits,
                            parity,
                            stopBits,
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto reader = std::make_shared<Reader>();
    reader->client = m_client;
    reader->inputfd = fd;
    reader->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reader->wakefd < 0) {
        closeDescriptor(fd);
        return false;
    }
    try {
        std::thread thread([reader, fd] { reader->run(fd); });
        ::pthread_setname_np(thread.native_handle(), readerThreadName);
        thread.detach();
    } catch (const std::system_error &) {
        closeDescriptor(fd);
        return false;
    }
    m_reader = std::move(reader);
    m_lastReader = m_reader;
    return true;
}

bool SerialLine::openOutput(const QString &path, int baudrate, int bits, int parity, int stopBits)
{
    closeOutput();
    m_outputfd = openPort(path,
                          baudrate,
                          bits,
                          parity,
                          stopBits,
                          O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_outputfd < 0)
        return false;
    m_writable = std::make_unique<QSocketNotifier>(m_outputfd, QSocketNotifier::Write);
    m_writable->setEnabled(false);
    QObject::connect(m_writable.get(), &QSocketNotifier::activated, m_writable.get(), [this] {
        flushOutput();
    });
    return true;
}

void SerialLine::closeInput()
{
    if (!m_reader)
        return;
    m_reader->wake();
    m_reader.reset();
}

void SerialLine::closeOutput()
{
    if (m_breakEnd && m_breakEnd->isActive() && m_outputfd >= 0)
        ::ioctl(m_outputfd, TIOCCBRK);
    m_breakEnd.reset();
    m_writable.reset();
    dropOutput();
    closeDescriptor(m_outputfd);
    m_outputfd = -1;
}

void SerialLine::close()
{
    closeInput();
    closeOutput();
}

bool SerialLine::readerRunning() const
{
    const std::shared_ptr<Reader> reader = m_lastReader.lock();
    return reader && !reader->finished;
}

int SerialLine::inputFileDescriptor() const
{
    return m_reader ? m_reader->inputfd.load() : -1;
}

void SerialLine::write(QByteArrayView bytes)
{
    if (m_outputfd < 0 || bytes.isEmpty())
        return;
    m_pending.emplace_back(bytes.data(), bytes.size());
    m_pendingBytes += bytes.size();
    if (m_pending.size() == 1)
        flushOutput();
}

void SerialLine::flushOutput()
{
    while (!m_pending.empty()) {
        const QByteArray &front = m_pending.front();
        const ssize_t n = ::write(m_outputfd,
                                  front.constData() + m_pendingOffset,
                                  front.size() - m_pendingOffset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0) {
            // The device is gone or refuses: nothing queued can reach it any more.
            dropOutput();
            return;
        }
        m_pendingOffset += n;
        m_pendingBytes -= n;
        if (m_pendingOffset == front.size()) {
            m_pending.pop_front();
            m_pendingOffset = 0;
        }
    }
    if (m_writable)
        m_writable->setEnabled(!m_pending.empty());
}

void SerialLine::dropOutput()
{
    m_pending.clear();
    m_pendingOffset = 0;
    m_pendingBytes = 0;
    if (m_writable)
        m_writable->setEnabled(false);
}

bool SerialLine::setControlLine(int line, bool on)
{
    if (m_outputfd < 0)
        return false;
    return ::ioctl(m_outputfd, on ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

std::optional<bool> SerialLine::controlLine(int line) const
{
    int state = 0;
    if (m_outputfd < 0 || ::ioctl(m_outputfd, TIOCMGET, &state) != 0)
        return std::nullopt;
    return (state & line) != 0;
}

bool SerialLine::sendBreak(std::chrono::milliseconds length)
{
    // Set and cleared from the event loop: the usual call would hold the main thread meanwhile.
    if (m_outputfd < 0 || ::ioctl(m_outputfd, TIOCSBRK) != 0)
        return false;
    if (!m_breakEnd) {
        m_breakEnd = std::make_unique<QTimer>();
        m_breakEnd->setSingleShot(true);
        QObject::connect(m_breakEnd.get(), &QTimer::timeout, m_breakEnd.get(), [this] {
            if (m_outputfd >= 0)
                ::ioctl(m_outputfd, TIOCCBRK);
        });
    }
    m_breakEnd->start(length);
    return true;
}
