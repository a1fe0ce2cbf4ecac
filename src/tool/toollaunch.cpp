#include "toollaunch.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ToolLaunch {

namespace {

// Only async-signal-safe calls from here to the exec: the parent has other threads.
[[noreturn]] void childFails(int reportFd)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

void moveTo(int fd, int target, int reportFd)
{
    if (fd == target) {
        // dup2 onto itself would keep close-on-exec.
        if (::fcntl(fd, F_SETFD, 0) != 0)
            childFails(reportFd);
    } else if (::dup2(fd, target) < 0) {
        childFails(reportFd);
    }
}

[[noreturn]] void becomeTool(const char *path,
                             char *const argv[],
                             int inFd,
                             int outFd,
                             int errFd,
                             pid_t parent,
                             int reportFd)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        childFails(reportFd);
    // Flashkit may have died before the line above took effect; the signal would never come.
    if (::getppid() != parent)
        ::_exit(127);
    moveTo(inFd, STDIN_FILENO, reportFd);
    moveTo(outFd, STDOUT_FILENO, reportFd);
    moveTo(errFd, STDERR_FILENO, reportFd);
    // Our handlers must not run in the child (one writes to the program's own signal pipe), and
    // the signals we ignore must reach the tool as usual. All signals are still blocked here.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        struct sigaction current = {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        const bool ownHandler = (current.sa_flags & SA_SIGINFO) != 0
                                || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        const bool resetIgnored = signal == SIGPIPE || signal == SIGTERM || signal == SIGINT
                                  || signal == SIGHUP;
        if (ownHandler || (resetIgnored && current.sa_handler == SIG_IGN)) {
            struct sigaction defaults = {};
            defaults.sa_handler = SIG_DFL;
            ::sigemptyset(&defaults.sa_mask);
            ::sigaction(signal, &defaults, nullptr);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, environ);
    childFails(reportFd);
}

} // namespace

int launch(const char *path, char *const argv[], int outFd, int errFd, pid_t *pid)
{
    const int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inFd < 0)
        return errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(inFd);
        return error;
    }
    const pid_t parent = ::getpid();
    sigset_t all;
    sigset_t saved;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t child = ::fork();
    if (child == 0)
        becomeTool(path, argv, inFd, outFd, errFd, parent, report[1]);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(inFd);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return forkError;
    }
    // The report pipe closes at the exec; a number on it is why the exec did not happen.
    int error = 0;
    ssize_t n;
    do
        n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof error) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return error != 0 ? error : ECHILD;
    }
    *pid = child;
    return 0;
}

} // namespace ToolLaunch
