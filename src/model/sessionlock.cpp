#include "sessionlock.h"

#include "model/regularfile.h"

#include <QFile>
#include <QLockFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString heldMessage(const QLockFile &lock)
{
    return QStringLiteral("Another program holds the lock \u201c%1\u201d.").arg(lock.fileName());
}

// QLockFile says that it could not make its file, not why: the making is tried once more, as
// QLockFile does it (a new file, a line written to it), for the system's reason.
QString makingFailure(const QLockFile &lock)
{
    const QByteArray name = QFile::encodeName(lock.fileName());
    const int fd = ::open(name.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0 && errno == EEXIST)
        return heldMessage(lock); // made by another program in the meantime
    QString reason;
    if (fd < 0) {
        reason = RegularFile::reason(errno);
    } else {
        const FileDescriptor made(fd);
        const QByteArray probe = QByteArray::number(qint64(::getpid())) + '\n';
        if (RegularFile::writeAll(made.get(), probe, &reason) && ::fsync(made.get()) != 0)
            reason = RegularFile::reason(errno);
        ::unlink(name.constData());
    }
    if (reason.isEmpty())
        return QStringLiteral("The lock \u201c%1\u201d could not be made.").arg(lock.fileName());
    return QStringLiteral("The lock \u201c%1\u201d could not be made: %2.")
            .arg(lock.fileName(), reason);
}

} // namespace

namespace SessionLock {

std::optional<QString> take(QLockFile &lock, int milliseconds)
{
    if (lock.tryLock(milliseconds))
        return std::nullopt;
    if (lock.error() == QLockFile::LockFailedError)
        return heldMessage(lock);
    return makingFailure(lock);
}

} // namespace SessionLock
