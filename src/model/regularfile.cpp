/*
 * Opens a path only when it names a regular file. The path is classified with stat, or lstat when
 * links are refused. It is then opened non-blocking, and fstat on the descriptor must show a
 * regular file with the same device and inode before O_NONBLOCK is cleared. read builds on open:
 * it sizes a buffer from fstat and reads until end of file or until the limit is passed. writeAll
 * loops write over any descriptor. Every failure reaches the caller as a sentence through
 * setError.
 */
#include "regularfile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A null error pointer is allowed; the text is then dropped.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Reached only after a check failed. The S_ISREG case comes from open when the descriptor is a
// regular file whose device or inode differ from the first stat.
QString notRegularMessage(const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("The path names a folder, not a file.");
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return QStringLiteral("The path names a device, not a regular file.");
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("The path names a symbolic link, which is not followed here.");
    if (S_ISREG(status.st_mode))
        return QStringLiteral("The file was replaced while it was being opened.");
    return QStringLiteral("The path does not name a regular file.");
}

QString cannotOpen(int errorNumber)
{
    return QStringLiteral("The file could not be opened: %1.")
            .arg(RegularFile::reason(errorNumber));
}

// With Refuse, lstat reports a link at the path as S_ISLNK instead of describing its target.
int statPath(const QByteArray &name, RegularFile::Links links, struct stat *status)
{
    return links == RegularFile::Links::Refuse ? ::lstat(name.constData(), status)
                                               : ::stat(name.constData(), status);
}

} // namespace

namespace RegularFile {

QString reason(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

std::optional<FileDescriptor> open(const QString &path, Access access, QString *error, Links links)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before = {};
    bool existed = true;
    if (statPath(name, links, &before) != 0) {
        // A missing file passes only for Append, where O_CREAT makes it. existed=false then skips
        // the identity comparison after opening, since nothing was seen before.
        if (errno != ENOENT || access != Access::Append) {
            setError(error, cannotOpen(errno));
            return std::nullopt;
        }
        existed = false;
    } else if (!S_ISREG(before.st_mode)) {
        setError(error, notRegularMessage(before));
        return std::nullopt;
    }

    // Should the path be swapped after the check, opening it must not wait for the other end of a
    // FIFO or a carrier, nor make a terminal the controlling one.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The mode 0666 matters only when O_CREAT makes the file, and the process umask still narrows
    // it.
    flags |= access == Access::Read ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    int fd;
    // Only EINTR is retried; any other failure ends the attempt.
    do
        fd = ::open(name.constData(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved first, because the stat below may overwrite errno.
        const int opening = errno;
        // A FIFO without a reader (ENXIO) or a link (ELOOP) that took the file's place: said as
        // what it is rather than as the system's code for it.
        struct stat now = {};
        if (statPath(name, links, &now) == 0 && !S_ISREG(now.st_mode))
            setError(error, notRegularMessage(now));
        else
            setError(error, cannotOpen(opening));
        return std::nullopt;
    }
    FileDescriptor file(fd);
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        setError(error, QStringLiteral("The file could not be examined: %1.").arg(reason(errno)));
        return std::nullopt;
    }
    // Device and inode that differ from the first stat mean the path was replaced between the
    // check and the open.
    if (!S_ISREG(status.st_mode)
        || (existed && (status.st_dev != before.st_dev || status.st_ino != before.st_ino))) {
        setError(error, notRegularMessage(status));
        return std::nullopt;
    }
    // A regular file: reads and writes wait for the disk as they should.
    const int current = ::fcntl(fd, F_GETFL);
    // Only the O_NONBLOCK bit is cleared, so O_APPEND and the other status flags stay as opened.
    if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
        setError(error, cannotOpen(errno));
        return std::nullopt;
    }
    return file;
}

std::optional<QByteArray> read(const QString &path,
                               qint64 limit,
                               const QString &tooLargeMessage,
                               QString *error)
{
    const std::optional<FileDescriptor> file = open(path, Access::Read, error);
    if (!file)
        return std::nullopt;
    const int fd = file->get();
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        setError(error, QStringLiteral("The file could not be examined: %1.").arg(reason(errno)));
        return std::nullopt;
    }
    // A file already past the limit is refused before any byte is read.
    if (status.st_size > limit) {
        setError(error, tooLargeMessage);
        return std::nullopt;
    }

    QByteArray data;
    // One spare byte lets a file of exactly the reported size end on a read of 0. A 10-byte file
    // gets 11 bytes of room: the first read returns 10, the second 0, and the buffer never grows.
    data.resize(static_cast<qsizetype>(status.st_size) + 1);
    qsizetype total = 0;
    for (;;) {
        if (total == data.size()) {
            if (total > limit)
                break;
            // Growth is capped at limit + 1. With limit 100 and a file that grows past a reported
            // 10 bytes, the room goes 11, 23, 47, 95, 101. It stops once 101 bytes are in.
            data.resize(std::min<qint64>(limit + 1, qint64(total) * 2 + 1));
        }
        const ssize_t got = ::read(fd,
                                   data.data() + total,
                                   static_cast<size_t>(data.size() - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            setError(error, QStringLiteral("The file could not be read: %1.").arg(reason(errno)));
            return std::nullopt;
        }
        if (got == 0)
            break;
        total += got;
    }
    if (total > limit) {
        setError(error, tooLargeMessage);
        return std::nullopt;
    }
    // The file may have shrunk since fstat, so only the bytes actually read are kept.
    data.truncate(total);
    return data;
}

bool writeAll(int fd, QByteArrayView bytes, QString *error)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd,
                                        bytes.data() + done,
                                        static_cast<size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            // Only the system's reason is given, not a sentence; the caller frames it.
            setError(error, reason(errno));
            return false;
        }
        // Nothing written and no error: the same as the disk being full.
        if (written == 0) {
            // Reported as ENOSPC so that a write returning 0 cannot keep the loop spinning.
            setError(error, reason(ENOSPC));
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace RegularFile
