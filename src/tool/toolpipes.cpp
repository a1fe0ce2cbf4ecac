/*
 * Wraps the system calls the runner's loop makes on the tool's pipes and process: interrupted
 * reads are retried, non-blocking pipes are drained into a byte array up to a limit, and a wait
 * status is turned into a shell-style number.
 */
#include "toolpipes.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace ToolPipes {

ssize_t readSome(int fd, char *buffer)
{
    ssize_t n;
    do
        n = ::read(fd, buffer, readChunk);
    while (n < 0 && errno == EINTR);
    return n;
}

bool readAvailable(int fd, QByteArray &into, qsizetype limit)
{
    while (into.size() < limit) {
        const qsizetype before = into.size();
        const qsizetype want = std::min<qsizetype>(limit - before, 64 * 1024);
        // Grows the array first so read writes straight into it; the resize below trims it to what
        // came.
        into.resize(before + want);
        ssize_t n;
        do
            n = ::read(fd, into.data() + before, static_cast<size_t>(want));
        while (n < 0 && errno == EINTR);
        into.resize(before + std::max<qsizetype>(n, 0));
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        // A short read means the pipe is empty now, so stop without making a read that would fail
        // with EAGAIN.
        if (n < want)
            return true; // the pipe is empty for now
    }
    return true;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int openProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    // Close-on-exec from the start.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    // POLLHUP and POLLERR count too, so a pipe whose writer has ended still wakes the caller.
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    // A tool killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

} // namespace ToolPipes
