#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A file system of its own (tmpfs, a few pages) mounted on a fresh folder, so that a disk runs
// full for real: writes cut short, then refused with ENOSPC. Mounting needs root; ok() is false
// where it cannot be done, and the test says it was skipped.
class SmallDisk
{
public:
    explicit SmallDisk(const QByteArray &size = "8k")
    {
        m_mountPoint = QFile::encodeName(m_dir.path());
        m_ok = m_dir.isValid()
               && ::mount("tmpfs", m_mountPoint.constData(), "tmpfs", 0, "size=" + size) == 0;
    }
    ~SmallDisk()
    {
        if (m_ok)
            ::umount2(m_mountPoint.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool ok() const { return m_ok; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Takes all the room that is left with one file; true once a write was refused for want of
    // room.
    bool fill() const
    {
        const int fd = ::open(QFile::encodeName(filePath(QStringLiteral("filler"))).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                              0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'f');
        bool full = false;
        for (;;) {
            const ssize_t written = ::write(fd, block.constData(), size_t(block.size()));
            if (written < 0) {
                full = errno == ENOSPC;
                break;
            }
        }
        ::close(fd);
        return full;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_mountPoint;
    bool m_ok = false;
};
