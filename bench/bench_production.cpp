// The production bench on emulated boards whose pseudo-terminal links appear in a watched folder:
// the time from a board's port appearing to its run starting (goal: 100 ms or less), and boards
// per minute through the bench (one board after another, and all boards plugged at once) against a
// plain shell loop that runs avrdude once per board on the same boards. Every variant programs
// the same 700-byte flash image with verify through the "arduino" bootloader protocol.
#include "benchstats.h"
#include "boardprocess.h"

#include "app/productionbench.h"
#include "model/plistfile.h"
#include "model/sessiondocument.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "tool/packagepath.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Single-board plug-ins used for the latency figures.
constexpr int latencyRounds = 10;
// Boards in each throughput run; perMinute scales by this count.
constexpr int boards = 6;

// Pumps events, waiting up to 5 ms per pass, until done returns true. Returns false once more than
// timeoutMs have passed, so a done that never holds just runs events for timeoutMs.
template<typename Done>
bool runUntil(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

QByteArray image()
{
    // A fixed 700-byte flash image computed from each byte's index, so every variant programs the
    // same bytes.
    QByteArray bytes(700, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 37 + 11) ^ (i >> 3));
    return bytes;
}

// Holds the temporary folders, the registry and monitor that ProductionBench uses, and counters
// fed by the bench's signals; monitor and bench are created in arm().
struct Bench
{
    // Holds the ports folder, the hex file and the session file.
    QTemporaryDir dir;
    // Empty folder given to the watch as its device folder.
    QTemporaryDir devices;
    SystemPortRegistry registry;
    PortEventGate gate;
    SystemPortDetails details;
    std::unique_ptr<PortMonitor> monitor;
    std::unique_ptr<ProductionBench> bench;
    // Updated by the bench's signals; main waits on finished, and a failed board also counts as
    // finished.
    int started = 0;
    int finished = 0;
    int failed = 0;
    QElapsedTimer sinceStart;
    // Nanoseconds since sinceStart at the latest boardStarted and portsChanged, or -1 before the
    // first.
    qint64 startedAt = -1;
    qint64 changedAt = -1;

    // Link path inside the watched folder; the ttyV prefix matches the pattern set in arm().
    QString port(int i) const { return dir.filePath(QStringLiteral("ports/ttyV%1").arg(i)); }

    bool arm()
    {
        // The ports folder must exist before any link is made in it.
        QDir(dir.path()).mkdir(QStringLiteral("ports"));
        // Set before the monitor and its watch are created below.
        qputenv(ExtraPorts::environmentVariable,
                QFile::encodeName(dir.filePath(QStringLiteral("ports/ttyV*"))));
        const QString hex = dir.filePath(QStringLiteral("sketch.hex"));
        IntelHex::write(hex, image());
        const QString file = dir.filePath(QStringLiteral("bench.flashkit"));
        // The session file's only key, hexPath, names the image just written.
        PlistFile::write(file, {{QStringLiteral("hexPath"), hex}});
        LinuxPortWatch::Options options;
        options.netlink = false;
        options.deviceFolder = devices.path();
        monitor = std::make_unique<PortMonitor>(registry,
                                                gate,
                                                std::make_unique<LinuxPortWatch>(options));
        bench = std::make_unique<ProductionBench>(*monitor, registry, details);
        // Connected before the bench's own connection, so it is stamped first.
        QObject::connect(monitor.get(), &PortMonitor::portsChanged, [this] {
            // Records when the monitor reported a change, in nanoseconds since sinceStart.
            changedAt = sinceStart.nsecsElapsed();
        });
        QObject::connect(bench.get(), &ProductionBench::boardStarted, [this] {
            ++started;
            startedAt = sinceStart.nsecsElapsed();
        });
        QObject::connect(bench.get(),
                         &ProductionBench::boardFinished,
                         [this](const ProductionBoard &b) {
                             ++finished;
                             // A failed board's error goes to stderr, and the board still counts
                             // as finished.
                             if (!b.record.passed) {
                                 ++failed;
                                 std::fprintf(stderr,
                                              "board failed: %s\n",
                                              qPrintable(b.record.error));
                             }
                         });
        // The run dictionary is read back through SessionDocument from the file written above.
        const std::optional<SessionDocument> document = SessionDocument::open(file);
        // The tool path is derived from /usr, the same prefix whose avrdude main checks for.
        const std::optional<Refusal> refusal = bench->start(file,
                                                            document->runDictionary(),
                                                            PackagePath::toolPath(
                                                                    QStringLiteral("/usr")));
        if (refusal)
            std::fprintf(stderr, "refused: %s\n", qPrintable(refusal->informative));
        // True only when the bench started without a refusal.
        return !refusal;
    }
};

QString target(const BoardProcess &board)
{
    // Returns the pty device the board's own link points to. A new link to it in the watched
    // folder plugs the same board in again under another name.
    return QFileInfo(board.linkPath()).symLinkTarget();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Without avrdude, the run prints a note and exits 0, skipping rather than failing.
    if (!QFileInfo(QStringLiteral("/usr/bin/avrdude")).isExecutable()) {
        std::printf("bench_production: needs /usr/bin/avrdude\n");
        return 0;
    }
    Bench b;
    if (!b.arm())
        return 1;

    // 1. From the link appearing to the run's request.
    std::vector<double> latencies;
    std::vector<double> events;
    for (int i = 0; i < latencyRounds; ++i) {
        // A fresh emulated board for each round.
        BoardProcess board;
        if (!board.isReady())
            return 1;
        // A round is done when finished goes past this value.
        const int before = b.finished;
        // Restarted just before the link is made, so startedAt and changedAt read as times from
        // the port appearing.
        b.sinceStart.start();
        QFile::link(target(board), b.port(i));
        // Waits up to 60 s for the whole board run, although only its start time is recorded.
        if (!runUntil([&] { return b.finished > before; }, 60000))
            return 1;
        // Nanoseconds to milliseconds.
        latencies.push_back(double(b.startedAt) / 1e6);
        events.push_back(double(b.changedAt) / 1e6);
        QFile::remove(b.port(i));
        // Runs events for 100 ms so the link's removal is handled before the next round.
        runUntil([] { return false; }, 100);
    }
    const Spread latency = spreadOf(latencies);
    const Spread event = spreadOf(events);
    std::printf("port appears -> hot-plug event: median %.1f ms, p95 %.1f ms\n",
                event.median,
                event.p95);
    std::printf("port appears -> run starts: median %.1f ms, p95 %.1f ms, max %.1f ms (n=%zu; "
                "goal <= 100 ms)\n",
                latency.median,
                latency.p95,
                latency.max,
                latency.n);

    // 2. Boards per minute. The boards are started first; only programming is timed.
    std::vector<std::unique_ptr<BoardProcess>> set;
    // The boards are created before any clock starts.
    for (int i = 0; i < boards; ++i)
        set.push_back(std::make_unique<BoardProcess>());

    // The shell loop, as people run it.
    QStringList ports;
    for (const auto &board : set)
        ports << board->linkPath();
    QElapsedTimer clock;
    clock.start();
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    // Runs avrdude once per port with the same image, chip and protocol as the bench. A failing
    // board prints "failed" with its port and the loop goes on.
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("for p in %1; do /usr/bin/avrdude -q -q -c arduino -p m328p -P "
                                "\"$p\" -U flash:w:%2:i 2>/dev/null || echo failed $p; done")
                         .arg(ports.join(u' '), b.dir.filePath(QStringLiteral("sketch.hex")))});
    // Waits up to 10 minutes.
    shell.waitForFinished(600000);
    // This time includes each avrdude process's start-up.
    const double shellSeconds = double(clock.elapsed()) / 1000;

    // Through the bench, one board after the other (each plugged once the previous one ended).
    int base = b.finished;
    clock.start();
    for (int i = 0; i < boards; ++i) {
        // Links from 100 onward use names not used in the latency rounds. The wait for finished >
        // base + i makes board i end before the next link is made.
        QFile::link(target(*set[std::size_t(i)]), b.port(100 + i));
        if (!runUntil([&] { return b.finished > base + i; }, 60000))
            return 1;
    }
    const double oneByOne = double(clock.elapsed()) / 1000;
    for (int i = 0; i < boards; ++i)
        QFile::remove(b.port(100 + i));
    // Runs events for 300 ms so the six removals are handled before the next phase.
    runUntil([] { return false; }, 300);

    // Through the bench, all boards plugged at once.
    base = b.finished;
    clock.start();
    // Links from 200 onward are all created back to back, before any wait.
    for (int i = 0; i < boards; ++i)
        QFile::link(target(*set[std::size_t(i)]), b.port(200 + i));
    // Allows 120 s for all six boards to finish.
    if (!runUntil([&] { return b.finished >= base + boards; }, 120000))
        return 1;
    const double together = double(clock.elapsed()) / 1000;

    // For example, 6 boards in 12 s give 6 × 60 / 12 = 30 boards per minute.
    const auto perMinute = [](double seconds) {
        return boards * 60.0 / seconds;
    };
    std::printf("shell loop around avrdude: %d boards in %.2f s = %.1f boards/min (baseline)\n",
                boards,
                shellSeconds,
                perMinute(shellSeconds));
    // A ratio above 1 means the bench finished the boards sooner than the shell loop.
    std::printf("bench, one board after another: %.2f s = %.1f boards/min (%.2fx the shell "
                "loop)\n",
                oneByOne,
                perMinute(oneByOne),
                shellSeconds / oneByOne);
    std::printf("bench, %d boards plugged at once: %.2f s = %.1f boards/min (%.2fx the shell "
                "loop)\n",
                boards,
                together,
                perMinute(together),
                shellSeconds / together);
    std::printf("failed boards: %d\n", b.failed);
    b.bench->stop();
    // Exits with 1 if any board failed through the bench.
    return b.failed == 0 ? 0 : 1;
}
