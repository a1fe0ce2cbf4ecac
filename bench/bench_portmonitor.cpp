// The hot-plug monitor: time from a pty link appearing (and vanishing) in a watched folder to the
// monitor's event, and what an idle monitor costs: CPU time and context switches over a quiet
// period (every wake-up of the process is a voluntary context switch).
//   bench_portmonitor [iterations] [idle seconds]      defaults: 50, 60
#include "benchstats.h"
#include "pty.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Label for the printed header line. None, and any value outside the listed cases, falls through
// to "none".
const char *sourceName(LinuxPortWatch::DeviceSource source)
{
    switch (source) {
    case LinuxPortWatch::DeviceSource::UdevDaemon:
        return "udev daemon";
    case LinuxPortWatch::DeviceSource::Kernel:
        return "kernel events + /dev watch";
    case LinuxPortWatch::DeviceSource::DeviceFolder:
        return "/dev watch";
    case LinuxPortWatch::DeviceSource::None:
        break;
    }
    return "none";
}

// Voluntary and involuntary context switches of every thread of this process.
std::pair<long, long> contextSwitches()
{
    long voluntary = 0;
    long involuntary = 0;
    // A counter stays 0 when its line is missing or the file cannot be opened.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // rfind at position 0 matches only at the start of a line, so "voluntary_ctxt_switches:"
        // never matches inside "nonvoluntary_ctxt_switches:". atol reads the number after the
        // colon and skips the leading whitespace.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            voluntary = std::atol(line.c_str() + line.find(':') + 1);
        else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            involuntary = std::atol(line.c_str() + line.find(':') + 1);
    }
    return {voluntary, involuntary};
}

// Milliseconds until the next event, or -1 after 5 s.
double waitForEvent(PortMonitor &monitor, const QElapsedTimer &clock)
{
    // A nested event loop runs until the first portsChanged or the 5 s timer, whichever comes
    // first.
    QEventLoop loop;
    double at = -1;
    // The stamp is taken in the slot, so it measures from the caller's clock start to the signal's
    // delivery.
    const auto connection = QObject::connect(&monitor, &PortMonitor::portsChanged, &loop, [&] {
        at = clock.nsecsElapsed() / 1e6;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    // Disconnected before returning, so the next call's wait sees only its own connection.
    QObject::disconnect(connection);
    return at;
}

void report(const char *what, std::vector<double> times)
{
    // Nothing is printed for a direction that had no events.
    if (times.empty())
        return;
    const Spread spread = spreadOf(std::move(times));
    std::printf("%-28s min %6.2f  median %6.2f  p95 %6.2f  max %6.2f ms  (n=%zu)\n",
                what,
                spread.min,
                spread.median,
                spread.p95,
                spread.max,
                spread.n);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Non-numeric arguments parse as 0. Zero iterations skip the loop and both reports; zero idle
    // seconds end the run before the idle measurement.
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Points the extra-port pattern at ttyV* links in the temporary folder. It is set before the
    // registry and the monitor are built.
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(dir.filePath("ttyV*")));

    SystemPortRegistry registry;
    PortEventGate gate;
    auto watch = std::make_unique<LinuxPortWatch>();
    // The reference is taken before the watch moves into the monitor. Moving a unique_ptr leaves
    // the object where it is, so deviceSource() below still reaches it.
    LinuxPortWatch &linuxWatch = *watch;
    PortMonitor monitor(registry, gate, std::move(watch));
    monitor.start();
    std::printf("device source: %s; settle delay %d ms\n",
                sourceName(linuxWatch.deviceSource()),
                PortMonitor::settleMilliseconds);

    std::vector<double> arrivals;
    std::vector<double> removals;
    int missed = 0;
    for (int i = 0; i < iterations; ++i) {
        PseudoTerminal terminal;
        // The name matches the pattern set above, and each iteration uses a new one.
        const QString link = dir.filePath(QStringLiteral("ttyV%1").arg(i));
        QElapsedTimer clock;
        // Started before the link is made, so link creation counts toward the arrival time.
        clock.start();
        if (!terminal.linkAs(link))
            return 1;
        const double arrived = waitForEvent(monitor, clock);
        // Restarted before unlinking, so the removal is timed on its own.
        clock.restart();
        ::unlink(QFile::encodeName(link).constData());
        const double removed = waitForEvent(monitor, clock);
        // An iteration with either event missing counts once, while its other time is still kept.
        if (arrived < 0 || removed < 0)
            ++missed;
        if (arrived >= 0)
            arrivals.push_back(arrived);
        if (removed >= 0)
            removals.push_back(removed);
    }
    report("link appears -> event:", arrivals);
    report("link vanishes -> event:", removals);
    std::printf("missed events: %d\n", missed);

    if (idleSeconds <= 0)
        return 0;
    // Pending events are handled first so they do not land inside the idle window.
    QCoreApplication::processEvents();
    const auto [voluntaryBefore, involuntaryBefore] = contextSwitches();
    const double cpuBefore = cpuSeconds();
    QEventLoop idle;
    QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const auto [voluntaryAfter, involuntaryAfter] = contextSwitches();
    std::printf("idle %d s with monitoring on: CPU %.4f s, context switches %ld voluntary, %ld "
                "involuntary (the end-of-idle timer accounts for about one)\n",
                idleSeconds,
                cpuSeconds() - cpuBefore,
                voluntaryAfter - voluntaryBefore,
                involuntaryAfter - involuntaryBefore);
    monitor.stop();
    return 0;
}
