// From a 1200-baud touch to the bootloader's port being picked: the board's pty link vanishes
// right after the touch and the bootloader's link appears in the watched folder after a delay
// (0 = right away). Compared with the Arduino tools, which wait 500 ms after the touch and then
// poll the port list every 250 ms, so they pick the port at the first poll at or after it
// appeared: never before 500 ms.
//   bench_bootloaderwait [iterations per delay]      default: 30
#include "benchstats.h"
#include "pty.h"
#include "serial/bootloaderportwait.h"
#include "serial/bootloadertouch.h"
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
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// Runs the event loop until done() holds or 5 s pass; false on the time-out.
template<typename Done>
bool runUntil(Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 5000)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The Arduino tools' pick for a port that appears after appearMilliseconds.
double arduinoPick(double appearMilliseconds)
{
    double poll = 500;
    while (poll < appearMilliseconds)
        poll += 250;
    return poll;
}

void report(int delay, std::vector<double> times, int missed)
{
    if (times.empty()) {
        std::printf("delay %4d ms: no result (missed %d)\n", delay, missed);
        return;
    }
    const Spread spread = spreadOf(std::move(times));
    std::printf("delay %4d ms: touch -> picked min %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms"
                "  (n=%zu, missed %d) | Arduino tools %4.0f ms\n",
                delay,
                spread.min,
                spread.median,
                spread.p95,
                spread.max,
                spread.n,
                missed,
                arduinoPick(delay));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(dir.filePath("tty*")));

    SystemPortRegistry registry;
    PortEventGate gate;
    PortMonitor monitor(registry, gate, std::make_unique<LinuxPortWatch>());
    monitor.start();
    int events = 0;
    QObject::connect(&monitor, &PortMonitor::portsChanged, &monitor, [&events] { ++events; });
    SystemPortDetails details;
    BootloaderPortWait wait(details);
    wait.follow(monitor);
    std::printf("monitor settle delay %d ms; the touch itself is included\n",
                PortMonitor::settleMilliseconds);

    int serial = 0;
    for (const int delay : {0, 100, 300, 600}) {
        std::vector<double> times;
        int missed = 0;
        for (int i = 0; i < iterations; ++i) {
            PseudoTerminal board;
            PseudoTerminal bootloader;
            const QString boardPath = dir.filePath(QStringLiteral("ttyBoard%1").arg(serial));
            const QString loaderPath = dir.filePath(QStringLiteral("ttyLoader%1").arg(serial));
            ++serial;
            int seen = events;
            if (!board.linkAs(boardPath) || !runUntil([&] { return events > seen; }))
                return 1;

            bool finished = false;
            double pickedAt = -1;
            QElapsedTimer clock;
            const auto connection = QObject::connect(&wait,
                                                     &BootloaderPortWait::finished,
                                                     &wait,
                                                     [&](const BootloaderPortResult &result) {
                                                         if (result.port.path == loaderPath)
                                                             pickedAt = clock.nsecsElapsed() / 1e6;
                                                         finished = true;
                                                     });
            wait.start({boardPath.section('/', -1), boardPath}, monitor.ports(), 8000);
            clock.start();
            if (!touchAt1200(boardPath).ok)
                return 1;
            ::unlink(QFile::encodeName(boardPath).constData());
            QTimer::singleShot(delay, &app, [&] { bootloader.linkAs(loaderPath); });
            runUntil([&] { return finished; });
            QObject::disconnect(connection);
            if (pickedAt < 0)
                ++missed;
            else
                times.push_back(pickedAt);

            // Leave the folder empty and the monitor quiet for the next round.
            seen = events;
            ::unlink(QFile::encodeName(loaderPath).constData());
            runUntil([&] { return events > seen; });
        }
        report(delay, times, missed);
    }
    monitor.stop();
    return 0;
}
