// Run overhead: the stand-in writes 32 KiB of avrdude-like progress text over about 1 s, once
// through the runner into a console, once alone with standard error to /dev/null. Median of 10.
#include "runnerbench.h"

#include <QApplication>

#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The same option and counts as the argument array in aloneSeconds, so both paths run the
// identical command.
const QStringList progress = {"--progress", "32768", "1000"};

// Seconds from spawn to exit with standard error sent to /dev/null, or −1 when the spawn fails.
double aloneSeconds()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {STANDIN_TOOL, "--progress", "32768", "1000", nullptr};
    // The clock starts before the spawn, so process creation is counted, as it is for the runner.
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

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ConsoleBench bench;
    std::vector<double> alone;
    std::vector<double> throughRunner;
    for (int i = 0; i < 10; ++i) {
        alone.push_back(aloneSeconds());
        // Each runner round starts from an empty console, so the character count printed at the
        // end is that of the last run alone.
        bench.console.clear();
        const auto start = std::chrono::steady_clock::now();
        bench.run({STANDIN_TOOL, progress, {}});
        throughRunner.push_back(secondsSince(start));
    }
    const double a = median(alone);
    const double r = median(throughRunner);
    std::printf("tool alone:          %.3f s (median of 10)\n", a);
    std::printf("through the runner:  %.3f s (median of 10)\n", r);
    std::printf("ratio:               %.3f\n", r / a);
    std::printf("console characters:  %lld\n", (long long)bench.view.toPlainText().size());
    return 0;
}
