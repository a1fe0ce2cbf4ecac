/*
 * Sets up a non-blocking inotify watch for opens of one path. opened() reports whether any event
 * has queued since the watch began or since the last call.
 */
#pragma once

#include <QFile>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

// Watches a path for opens, to see that refusing it did not open it.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        m_ok = m_fd >= 0
               && ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN) >= 0;
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool ok() const { return m_ok; }
    bool opened() const
    {
        char buffer[4096];
        // With no event queued, the non-blocking read fails and gives false. A read consumes the
        // queued events, so a later call sees only newer opens.
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};
