// Idle cost: the process's CPU time while a silent stand-in runs for 5 s through the runner, as a
// share of one core. The runner sleeps in poll() until
// output comes or the tool ends.
#include "benchstats.h"
#include "runnerbench.h"

#include <QApplication>

#include <cstdio>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ConsoleBench bench;
    QCoreApplication::processEvents();

    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = bench.run({STANDIN_TOOL, {"--sleep", "5000"}, {}});
    const double wall = secondsSince(start);
    const double cpu = cpuSeconds() - cpuBefore;

    std::printf("wall time:          %.3f s (%.3f s by the run-time line)\n", wall, result.seconds);
    std::printf("process CPU time:   %.3f s\n", cpu);
    std::printf("share of one core:  %.2f %%\n", 100.0 * cpu / wall);
    return 0;
}
