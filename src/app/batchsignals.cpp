/*
 * Turns SIGINT, SIGTERM and SIGHUP into a value that other code can poll or wait on. install
 * blocks the signals and starts a detached thread that takes them with sigwait. That thread
 * records the first signal, wakes any waiters and ends the runs in progress; received and waitFor
 * read the record.
 */
#include "batchsignals.h"

#include "tool/runshutdown.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace BatchSignals {

namespace {

std::atomic<int> receivedSignal = 0;
std::mutex waitMutex;
std::condition_variable signalArrived;

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signal);
    return set;
}

} // namespace

void install()
{
    const sigset_t set = stopSignals();
    // Threads started later inherit this mask, so the helper thread's sigwait is the only place
    // these signals are taken.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            {
                // The store is made under the wait mutex, so a waiter between its check and its
                // wait cannot miss the notification.
                std::lock_guard lock(waitMutex);
                int none = 0;
                // Only the first signal is kept; later ones leave it unchanged but still end the
                // runs again.
                receivedSignal.compare_exchange_strong(none, signal);
            }
            signalArrived.notify_all();
            RunShutdown::endAll();
        }
    }).detach();
}

int received()
{
    return receivedSignal;
}

int waitFor(int milliseconds)
{
    std::unique_lock lock(waitMutex);
    signalArrived.wait_for(lock, std::chrono::milliseconds(milliseconds), [] {
        return receivedSignal != 0;
    });
    return receivedSignal;
}

} // namespace BatchSignals
