#include "batchsignals.h"

#include "tool/runshutdown.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <pthread.h>

namespace BatchSignals {

namespace {

std::atomic<int> receivedSignal = 0;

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
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            int none = 0;
            receivedSignal.compare_exchange_strong(none, signal);
            RunShutdown::endAll();
        }
    }).detach();
}

int received()
{
    return receivedSignal;
}

} // namespace BatchSignals
