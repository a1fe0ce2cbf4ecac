// Program + verify of a 32 KiB image on the emulated board: through the runner (with a recording
// client, as the session console would get it) and through batch mode (the real program, from a
// session file) against the same avrdude command run bare with its standard error thrown away.
// The three take turns in a rotating order; prints the median wall time of each over 5 rounds and
// the ratios to bare avrdude.
#include "benchstats.h"
#include "boardprocess.h"
#include "programbench.h"
#include "recordingclient.h"

#include "model/plistfile.h"
#include "serial/extraports.h"
#include "tool/runner.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const char avrdude[] = "/usr/bin/avrdude";
constexpr int rounds = 5;

// Seconds, or a negative number when the run failed.
double throughRunner(const QStringList &arguments)
{
    auto client = std::make_shared<RecordingClient>();
    Runner runner(client);
    const auto start = Clock::now();
    const RunResult result = runner.request({QString::fromLatin1(avrdude), arguments, {}}).get();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (result.exitStatus != 0) {
        std::fprintf(stderr, "%s", qPrintable(client->transcript()));
        return -1;
    }
    return elapsed.count();
}

double bare(const QStringList &arguments)
{
    return ProgramBench::timedProgram(avrdude, arguments);
}

double batch(const QString &sessionFile)
{
    return ProgramBench::timedProgram(FLASHKIT_EXECUTABLE,
                                      {QStringLiteral("--batch"),
                                       QStringLiteral("program"),
                                       sessionFile});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!QFileInfo(QString::fromLatin1(avrdude)).isExecutable()) {
        std::printf("bench_program: %s not found, skipped\n", avrdude);
        return 0;
    }
    BoardProcess board;
    if (!board.isReady()) {
        std::fprintf(stderr, "bench_program: the emulated board did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString hex = ProgramBench::writeImage(dir);
    const QStringList arguments = ProgramBench::arguments(board.linkPath(), hex);

    // Batch mode finds the board through the extra-ports variable; its own user defaults live in
    // the private folder, so the package is the detected one (/usr).
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(board.linkPath()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    const QString session = dir.filePath(QStringLiteral("board.flashkit"));
    // Programmer and part are the defaults ("Arduino UNO", "ATmega328P"): the same command line.
    if (!PlistFile::write(session,
                          {{QStringLiteral("AVR Serial Port"), board.linkName()},
                           {QStringLiteral("hexPath"), hex}})) {
        std::fprintf(stderr, "bench_program: the session file cannot be written\n");
        return 1;
    }

    std::vector<double> runner;
    std::vector<double> batched;
    std::vector<double> direct;
    for (int i = 0; i < rounds; ++i) {
        // Rotate which goes first, so none always meets a board that has just been used.
        double times[3] = {};
        for (int k = 0; k < 3; ++k) {
            const int which = (i + k) % 3;
            times[which] = which == 0   ? throughRunner(arguments)
                           : which == 1 ? batch(session)
                                        : bare(arguments);
        }
        if (times[0] < 0 || times[1] < 0 || times[2] < 0) {
            std::fprintf(stderr, "bench_program: a run failed\n");
            return 1;
        }
        runner.push_back(times[0]);
        batched.push_back(times[1]);
        direct.push_back(times[2]);
    }
    if (board.flash() != ProgramBench::image()) {
        std::fprintf(stderr, "bench_program: the board does not hold the image\n");
        return 1;
    }
    const double r = median(runner);
    const double b = median(batched);
    const double d = median(direct);
    std::printf("program+verify 32 KiB, median of %d: runner %.3f s, batch %.3f s, bare avrdude "
                "%.3f s; ratio runner %.3f, batch %.3f\n",
                rounds,
                r,
                b,
                d,
                r / d,
                b / d);
    return 0;
}
