/*
 * Redirects a stream's descriptor into a file in a temporary folder while the object lives, and
 * gives the captured text back. A second class sets the extra-ports environment variable for the
 * lifetime of a test.
 */
#pragma once

#include "serial/extraports.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Standard error (or another stream) redirected into a file while the object lives.
class StderrCapture
{
public:
    explicit StderrCapture(FILE *stream = stderr, int descriptor = STDERR_FILENO)
        : m_stream(stream)
        , m_fd(descriptor)
    {
        // Flushes buffered output first, so text written before the capture does not land in the
        // file.
        std::fflush(m_stream);
        m_saved = ::dup(m_fd);
        const int fd = ::open(QFile::encodeName(m_file).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              0600);
        ::dup2(fd, m_fd);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    QString text()
    {
        // Restores first, which also flushes the stream, so all output is in the file before it is
        // read; output after this call is not captured.
        restore();
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

private:
    void restore()
    {
        // A value of -1 means the capture has already ended, so the work runs once even though
        // text() and the destructor both call it.
        if (m_saved < 0)
            return;
        std::fflush(m_stream);
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryDir m_dir;
    // Declared after m_dir, so the folder exists when this path is made.
    QString m_file = m_dir.filePath(QStringLiteral("stderr.txt"));
    FILE *m_stream;
    int m_fd;
    int m_saved = -1;
};

// FLASHKIT_EXTRA_PORTS set for the test, so the system registry lists the board's link.
class ExtraPortsVariable
{
public:
    explicit ExtraPortsVariable(const QString &pattern)
    {
        qputenv(ExtraPorts::environmentVariable, QFile::encodeName(pattern));
    }
    ~ExtraPortsVariable() { qunsetenv(ExtraPorts::environmentVariable); }
};
