// Extra-port patterns under stress, through the hot-plug monitor on the real registry: a pattern
// over the whole tree ("/*/*/*/*/*") beside a working one, then 2,000 links a second made and
// removed in the working pattern's folder for 3 s. Reports the time from start to the event of a
// link made at once, the process CPU share and the longest gap between ticks of a 5 ms timer on
// the main thread during the churn against a quiet baseline of the same length, the looks at the
// folders against the inotify events read, and the resident memory before and after.
// Run twice in the same go, with 15,000 other names in the working folder that its pattern also
// reads: once with the registry matching the patterns itself on the main thread (the baseline),
// once reading what the watch's walker matched on its own thread, as the program does.
#include "benchstats.h"
#include "pty.h"
#include "serial/extraportmatches.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Period
{
    double cpuShare;
    double longestGapMs;
};

// Runs the event loop for `seconds`, with `work` on a thread of its own meanwhile.
template<typename Work>
Period measure(double seconds, Work work)
{
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(5);
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    std::atomic<bool> stop = false;
    const double cpuBefore = cpuSeconds();
    clock.start();
    timer.start();
    std::thread worker([&] { work(stop); });
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    stop = true;
    worker.join();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    return {(cpuSeconds() - cpuBefore) / wall, double(longest) / 1e6};
}

int runOnce(bool shareMatches)
{
    std::printf("\n%s\n",
                shareMatches ? "matches read from the watch's walker (as the program runs):"
                             : "baseline: the registry matches the patterns on the main thread:");
    QTemporaryDir dir;
    PseudoTerminal terminal;
    if (!dir.isValid() || !terminal.isOpen())
        return 1;
    for (int i = 0; i < 15000; ++i)
        QFile(dir.filePath(QStringLiteral("ttyVfill%1").arg(i))).open(QIODevice::WriteOnly);
    ExtraPorts::forgetRefusals();
    qputenv(ExtraPorts::environmentVariable,
            "/*/*/*/*/*:" + QFile::encodeName(dir.path() + "/ttyV*"));

    auto matches = shareMatches ? std::make_shared<ExtraPortMatches>() : nullptr;
    SystemPortRegistry registry(matches);
    PortEventGate gate;
    auto owned = std::make_unique<LinuxPortWatch>();
    owned->shareMatches(matches);
    LinuxPortWatch &watch = *owned;
    PortMonitor monitor(registry, gate, std::move(owned));
    int events = 0;
    QObject::connect(&monitor, &PortMonitor::portsChanged, &monitor, [&] { ++events; });

    const quint64 foldersBefore = ExtraPorts::foldersOpenedOnThisThread();
    const long rssStart = residentKilobytes();
    QElapsedTimer clock;
    clock.start();
    monitor.start();
    const double startMs = double(clock.nsecsElapsed()) / 1e6;
    terminal.linkAs(dir.filePath(QStringLiteral("ttyV0")));
    while (events == 0 && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double firstEventMs = double(clock.nsecsElapsed()) / 1e6;

    const Period quiet = measure(3.0, [](std::atomic<bool> &) {});
    const long rssBefore = residentKilobytes();
    const quint64 eventsBefore = watch.folderEventsRead();
    const quint64 looksBefore = watch.folderLooks();
    const QByteArray target = QFile::encodeName(terminal.slavePath());
    const QString folder = dir.path();
    long made = 0;
    const Period churn = measure(3.0, [&](std::atomic<bool> &stop) {
        // 2,000 links a second: one made and one removed every half millisecond.
        const auto start = std::chrono::steady_clock::now();
        while (!stop) {
            const QByteArray link = QFile::encodeName(
                    folder + QStringLiteral("/ttyVchurn%1").arg(made % 50));
            ::symlink(target.constData(), link.constData());
            ::unlink(link.constData());
            ++made;
            std::this_thread::sleep_until(start + std::chrono::microseconds(500 * made));
        }
    });
    const long rssAfter = residentKilobytes();

    std::printf("refused patterns:            %s\n",
                qPrintable(watch.refusedPatterns().join(QStringLiteral(", "))));
    std::printf("folders watched:             %lld\n", (long long)watch.watchedFolders().size());
    std::printf("start (main thread):         %.1f ms\n", startMs);
    std::printf("first event after start:     %.1f ms\n", firstEventMs);
    std::printf("quiet 3 s:  CPU %.1f %% of a core, longest main-thread gap %.1f ms\n",
                quiet.cpuShare * 100,
                quiet.longestGapMs);
    std::printf("churn 3 s:  CPU %.1f %% of a core, longest main-thread gap %.1f ms "
                "(%ld links made and removed)\n",
                churn.cpuShare * 100,
                churn.longestGapMs,
                made);
    std::printf("churn/quiet CPU ratio:       %.1f\n",
                quiet.cpuShare > 0 ? churn.cpuShare / quiet.cpuShare : 0.0);
    std::printf("looks at the folders:        %llu for %llu inotify events\n",
                (unsigned long long)(watch.folderLooks() - looksBefore),
                (unsigned long long)(watch.folderEventsRead() - eventsBefore));
    std::printf("resident memory:             %ld kB at start, %ld kB before the churn, "
                "%ld kB after\n",
                rssStart,
                rssBefore,
                rssAfter);
    std::printf("folders opened on the main thread: %llu\n",
                (unsigned long long)(ExtraPorts::foldersOpenedOnThisThread() - foldersBefore));
    monitor.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int baseline = runOnce(false);
    return baseline != 0 ? baseline : runOnce(true);
}
