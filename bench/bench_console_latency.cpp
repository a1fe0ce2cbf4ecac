// Main-thread latency: while 100 KiB of standard error streams through the runner into the
// console, the longest gap between two ticks of a 5 ms timer on the main thread.
#include "runnerbench.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ConsoleBench bench;
    QCoreApplication::processEvents();

    std::vector<double> ticks;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(5);
    const auto origin = std::chrono::steady_clock::now();
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        ticks.push_back(secondsSince(origin));
    });

    // Without the enlarged pipe the tool blocks on it, so all 100 KiB passes while it runs.
    timer.start();
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = bench.run({STANDIN_TOOL, {"--flood", "102400"}, {}});
    const double wall = secondsSince(start);
    timer.stop();

    double longest = 0;
    for (size_t i = 1; i < ticks.size(); ++i)
        longest = std::max(longest, ticks[i] - ticks[i - 1]);
    std::printf(
            "run:                  %.3f s (%.3f s by the run-time line), %lld characters shown\n",
            wall,
            result.seconds,
            (long long)bench.view.toPlainText().size());
    std::printf("timer ticks:          %zu (5 ms interval)\n", ticks.size());
    std::printf("longest gap:          %.1f ms\n", longest * 1000);
    return 0;
}
