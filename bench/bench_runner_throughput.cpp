// Throughput: the stand-in prints as fast as it can (4 MiB on standard error, shown in the
// console; 16 MiB on standard output, read and dropped), once alone with its output to /dev/null
// and once through the runner into a console. Median of 3 each; also the longest gap between two
// ticks of a 5 ms timer on the main thread while the error text streams in.
#include "benchstats.h"
#include "runnerbench.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr long errorBytes = 4L << 20;
constexpr long outputBytes = 16L << 20;

double aloneSeconds(const char *option, long bytes)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string count = std::to_string(bytes);
    const char *argv[] = {STANDIN_TOOL, option, count.c_str(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, STANDIN_TOOL, &actions, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = secondsSince(start);
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

double megabytesPerSecond(long bytes, double seconds)
{
    return double(bytes) / 1e6 / seconds;
}

} // namespace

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

    struct Stream
    {
        const char *name;
        const char *option;
        long bytes;
    };
    for (const Stream &stream : {Stream{"standard error", "--flood", errorBytes},
                                 Stream{"standard output", "--flood-stdout", outputBytes}}) {
        std::vector<double> alone;
        std::vector<double> through;
        double longestGap = 0;
        for (int i = 0; i < 3; ++i) {
            alone.push_back(aloneSeconds(stream.option, stream.bytes));
            bench.console.clear();
            ticks.clear();
            timer.start();
            const auto start = std::chrono::steady_clock::now();
            bench.run({STANDIN_TOOL, {stream.option, QString::number(stream.bytes)}, {}});
            through.push_back(secondsSince(start));
            timer.stop();
            for (size_t t = 1; t < ticks.size(); ++t)
                longestGap = std::max(longestGap, ticks[t] - ticks[t - 1]);
        }
        const double a = median(alone);
        const double r = median(through);
        std::printf("%s, %.1f MB:\n", stream.name, double(stream.bytes) / 1e6);
        std::printf("  tool alone:          %.3f s, %.1f MB/s (median of 3)\n",
                    a,
                    megabytesPerSecond(stream.bytes, a));
        std::printf("  through the runner:  %.3f s, %.1f MB/s (median of 3)\n",
                    r,
                    megabytesPerSecond(stream.bytes, r));
        std::printf("  ratio runner/alone:  %.1f\n", r / a);
        std::printf("  longest main-thread gap: %.1f ms\n", longestGap * 1000);
    }
    return 0;
}
