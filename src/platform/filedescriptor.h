#pragma once

#include <utility>

#include <unistd.h>

// An open file descriptor, closed when this goes out of scope unless released first.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    // Gives up ownership: the caller closes it.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};
