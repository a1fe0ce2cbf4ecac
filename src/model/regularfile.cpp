#include "regularfile.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString notRegularMessage(const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("The path names a folder, not a file.");
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return QStringLiteral("The path names a device, not a regular file.");
    if (S_ISREG(status.st_mode))
        return QStringLiteral("The file was replaced while it was being opened.");
    return QStringLiteral("The path does not name a regular file.");
}

} // namespace

namespace RegularFile {

std::optional<QByteArray> read(const QString &path,
                               qint64 limit,
                               const QString &tooLargeMessage,
                               QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // Opening a serial device can reset the board behind it, and opening a FIFO can block: the
    // kind of file is checked before it is opened.
    struct stat before = {};
    if (::stat(name.constData(), &before) != 0) {
        setError(error,
                 QStringLiteral("The file could not be opened: %1.")
                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    if (!S_ISREG(before.st_mode)) {
        setError(error, notRegularMessage(before));
        return std::nullopt;
    }
    // Should the path be swapped for a device after the check, opening it must neither make it
    // the controlling terminal nor wait for a carrier.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        setError(error,
                 QStringLiteral("The file could not be opened: %1.")
                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        setError(error,
                 QStringLiteral("The file could not be examined: %1.")
                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode) || status.st_dev != before.st_dev
        || status.st_ino != before.st_ino) {
        setError(error, notRegularMessage(status));
        return std::nullopt;
    }
    if (status.st_size > limit) {
        setError(error, tooLargeMessage);
        return std::nullopt;
    }

    QByteArray data;
    data.resize(static_cast<qsizetype>(status.st_size) + 1);
    qsizetype total = 0;
    for (;;) {
        if (total == data.size()) {
            if (total > limit)
                break;
            data.resize(std::min<qint64>(limit + 1, qint64(total) * 2 + 1));
        }
        const ssize_t got = ::read(fd,
                                   data.data() + total,
                                   static_cast<size_t>(data.size() - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            setError(error,
                     QStringLiteral("The file could not be read: %1.")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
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
    data.truncate(total);
    return data;
}

} // namespace RegularFile
