#pragma once

#include <QByteArray>

#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>

// The tool's pipes and process descriptor, as the runner's loop uses them: reading what a pipe
// holds without blocking, and waiting for a pipe or for the tool's end.
namespace ToolPipes {

// How much one plain read takes.
inline constexpr int readChunk = 1024;

// A pipe whose ends are closed when it goes out of scope. Both ends are close-on-exec, so a tool
// started by another session meanwhile does not inherit them (it would hold our pipe open).
class Pipe
{
public:
    Pipe() { m_ok = ::pipe2(m_fds, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool ok() const { return m_ok; }
    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }
    void closeRead() { closeFd(m_fds[0]); }
    void closeWrite() { closeFd(m_fds[1]); }

private:
    static void closeFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int m_fds[2] = {-1, -1};
    bool m_ok = false;
};

// One read of at most readChunk bytes, retried when a signal interrupts it.
ssize_t readSome(int fd, char *buffer);
// Reads what the pipe holds now (until the read would block), at most `limit` bytes, appending
// to `into`. False once the pipe has ended (or failed), true while more may come.
bool readAvailable(int fd, QByteArray &into, qsizetype limit);
void setNonBlocking(int fd);
// A descriptor that becomes readable when the process ends, or -1 where the kernel has none.
int openProcessFd(pid_t pid);
bool waitReadable(int fd, int timeoutMs);
// The exit status as a shell gives it: the code, or 128 + the signal.
int statusOf(int waitStatus);

} // namespace ToolPipes
