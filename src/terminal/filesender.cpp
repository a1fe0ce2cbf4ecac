/*
 * start checks the line and the file, records the file's size and a per-tick byte budget, then
 * runs tick every tickMilliseconds. Each tick reads at most one budget's worth, capped by the room
 * left in the line's queue, and writes it to the line. Every tick also checks that the line is
 * still open and that the file has kept its size. end is reached on completion, failure or cancel:
 * it stops the timer, closes the file and emits finished. sending() is true exactly while the file
 * is open.
 */
#include "filesender.h"

#include "model/regularfile.h"
#include "serial/serialline.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

FileSender::FileSender(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(tickMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &FileSender::tick);
}

FileSender::~FileSender() = default;

bool FileSender::start(const QString &path, SerialLine *line, int baudrate, QString *error)
{
    if (sending()) {
        if (error)
            *error = tr("A file is being sent already.");
        return false;
    }
    if (!line || !line->outputConnected()) {
        if (error)
            *error = tr("The line is not open.");
        return false;
    }
    std::optional<FileDescriptor> file = RegularFile::open(path, RegularFile::Access::Read, error);
    if (!file)
        return false;
    struct stat status = {};
    if (::fstat(file->get(), &status) != 0) {
        if (error)
            *error = tr("The file could not be examined: %1.").arg(RegularFile::reason(errno));
        return false;
    }
    m_file = std::move(*file);
    m_line = line;
    // The size now is what every later tick compares against; a file that grows or shrinks ends
    // the send.
    m_total = status.st_size;
    m_sent = 0;
    // Ten bits a byte on the wire (start, eight data, stop); at least one byte a tick.
    const qint64 rate = baudrate > 0 ? baudrate : 9600;
    // At 115200 baud: 115200 / 10 = 11520 bytes a second, times 20 / 1000 = 230 bytes a tick. At
    // 300 baud: 30 * 20 / 1000 = 0, raised to 1. A baudrate of zero or less uses 9600, which gives
    // 19 bytes a tick.
    m_bytesPerTick = std::max<qint64>(1, rate / 10 * tickMilliseconds / 1000);
    m_timer.start();
    emit progress(0, m_total);
    // The first chunk goes out now rather than a tick later. An empty file ends right here, since
    // sent equals total, so finished can be emitted before start returns.
    tick();
    return true;
}

void FileSender::cancel()
{
    if (sending())
        end(false, QString());
}

QString FileSender::changedSize() const
{
    struct stat status = {};
    if (::fstat(m_file.get(), &status) != 0)
        return tr("The file could not be examined: %1.").arg(RegularFile::reason(errno));
    if (status.st_size == m_total)
        return {};
    return tr("The file changed size while it was being sent (%1 bytes when sending began, %2 "
              "bytes now).")
            .arg(m_total)
            .arg(qint64(status.st_size));
}

void FileSender::tick()
{
    if (!sending())
        return;
    if (!m_line->outputConnected()) {
        end(false, tr("The line closed."));
        return;
    }
    // Checked before each read, so a change between ticks fails the send before any more bytes
    // reach the line.
    if (const QString changed = changedSize(); !changed.isEmpty()) {
        end(false, changed);
        return;
    }
    if (m_sent == m_total) {
        end(true, QString());
        return;
    }
    // Only what the line carries until the next tick, and never more queued than maxQueued.
    const qint64 room = std::min(
            {m_bytesPerTick, qint64(maxQueued - m_line->pendingOutput()), m_total - m_sent});
    // A full queue just waits for the next tick; the timer keeps running.
    if (room <= 0)
        return;
    QByteArray chunk(static_cast<qsizetype>(room), Qt::Uninitialized);
    ssize_t got;
    // Retries a read that a signal interrupted.
    do
        got = ::read(m_file.get(), chunk.data(), static_cast<size_t>(chunk.size()));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        end(false, tr("The file could not be read: %1.").arg(RegularFile::reason(errno)));
        return;
    }
    if (got == 0) {
        // The end came before the size the file had: it shrank, whatever fstat says now.
        const QString changed = changedSize();
        end(false,
            changed.isEmpty()
                    ? tr("The file ended after %1 of its %2 bytes.").arg(m_sent).arg(m_total)
                    : changed);
        return;
    }
    // read may return fewer bytes than were asked for; only those are sent and counted.
    chunk.truncate(got);
    m_line->write(chunk);
    m_sent += got;
    emit progress(m_sent, m_total);
    // The last bytes are out: done, unless the file changed meanwhile.
    if (m_sent == m_total) {
        const QString changed = changedSize();
        end(changed.isEmpty(), changed);
    }
}

// Every way out of a send comes here. m_line is dropped so nothing more is written, and finished
// is emitted last, when sending() is already false.
void FileSender::end(bool ok, const QString &error)
{
    m_timer.stop();
    m_file.reset();
    m_line = nullptr;
    emit finished(ok, error);
}
