/*
 * Turns SIGINT, SIGTERM and SIGHUP into event-loop work through one process-wide non-blocking
 * pipe. The handler writes one byte, and a socket notifier on the read end calls readSignal. That
 * ends all runs and polls on a timer until none are active, then exits the event loop with 128
 * plus the signal. The pipe and the saved earlier handlers are file-scope, so only the first
 * instance installs anything, and only that instance's destructor restores and closes them.
 */
#include "signalhandoff.h"

#include "platform/constants.h"
#include "tool/runshutdown.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
int pipeFds[2] = {-1, -1};
struct sigaction earlier[std::size(handledSignals)];

void onSignal(int signal)
{
    // write may change errno, so it is restored for the interrupted code.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal; the event loop acts on the first one anyway.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalHandoff::SignalHandoff(QObject *parent)
    : QObject(parent)
{
    if (pipeFds[0] >= 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // one handoff per process
    m_notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalHandoff::readSignal);
    m_idleCheck.setInterval(Timings::signalExitCheckMilliseconds);
    connect(&m_idleCheck, &QTimer::timeout, this, &SignalHandoff::exitWhenIdle);
    for (std::size_t i = 0; i < std::size(handledSignals); ++i) {
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART resumes system calls the handler interrupts instead of failing them with
        // EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(handledSignals[i], &action, &earlier[i]);
    }
}

SignalHandoff::~SignalHandoff()
{
    if (!m_notifier)
        return;
    for (std::size_t i = 0; i < std::size(handledSignals); ++i)
        ::sigaction(handledSignals[i], &earlier[i], nullptr);
    m_notifier.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void SignalHandoff::readSignal()
{
    unsigned char byte = 0;
    // Drains every queued byte, since one notification can cover several; only the first signal's
    // number is kept, so later ones cannot change the exit status.
    while (::read(pipeFds[0], &byte, 1) == 1) {
        if (m_signal == 0)
            m_signal = byte;
    }
    // A further signal while the timer is already waiting starts nothing new.
    if (m_signal == 0 || m_idleCheck.isActive())
        return;
    RunShutdown::endAll();
    m_idleCheck.start();
    exitWhenIdle();
}

void SignalHandoff::exitWhenIdle()
{
    if (RunShutdown::activeRuns() > 0)
        return;
    m_idleCheck.stop();
    // SIGTERM, 15, gives 143.
    m_exitStatus = 128 + m_signal;
    QCoreApplication::exit(*m_exitStatus);
}
