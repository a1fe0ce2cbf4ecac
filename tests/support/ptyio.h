#pragma once

#include "serial/serialline.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <chrono>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// Byte-level helpers for the test's side of a pseudo-terminal, and the process's thread count.
namespace ptyio {

// Appends what one read brings after waiting up to waitMs; false when nothing came.
inline bool readSome(int fd, QByteArray &bytes, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    bytes.append(buffer, n);
    return true;
}

// Reads what arrives on fd until the byte `last` has arrived (included) or timeoutMs has passed.
inline QByteArray readThrough(int fd, char last, int timeoutMs = 5000)
{
    QByteArray bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.contains(last) && std::chrono::steady_clock::now() < deadline)
        readSome(fd, bytes, 50);
    return bytes;
}

// Everything that arrives on fd within waitMs of the last byte.
inline QByteArray readFor(int fd, int waitMs)
{
    QByteArray bytes;
    while (readSome(fd, bytes, waitMs)) {
    }
    return bytes;
}

inline bool writeAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

// The names of the process's threads.
inline QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly))
            names += QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

// Reader threads of serial lines alive in this process.
inline int readerThreads()
{
    return int(threadNames().count(QString::fromLatin1(SerialLine::readerThreadName)));
}

} // namespace ptyio
