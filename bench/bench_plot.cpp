// The serial plotter under a board that prints 1,000 lines a second of four values each: a
// pseudo-terminal master writes them, paced, into an open Terminal, first alone (the baseline),
// then with the plot beside it, for windows of 5 s, 30 s and 10,000 points. Reports the longest
// main-thread stall (goal: 16 ms) and its 99th percentile, the main thread's CPU per second, and
// the memory growth at the middle and at the end of the run (bounded by the window: the end should
// not be above the middle once the window is full), each against the baseline of the same run.
#include "benchstats.h"
#include "pty.h"

#include "terminal/plotchart.h"
#include "terminal/plotview.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

int runSeconds = 12;

double threadCpuMilliseconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

QByteArray line(long i)
{
    const double t = i / 1000.0;
    return "temp:" + QByteArray::number(21.5 + std::sin(t), 'f', 2)
           + ",hum:" + QByteArray::number(40 + 5 * std::cos(t / 3), 'f', 1)
           + ",volts:" + QByteArray::number(3.3 + 0.01 * (i % 17), 'f', 3)
           + ",raw:" + QByteArray::number(qlonglong(i % 1024)) + "\r\n";
}

struct Result
{
    double maxStallMs = 0;
    double p99StallMs = 0;
    double cpuMsPerSecond = 0;
    double rssMiddleMb = 0;
    double rssEndMb = 0;
    long linesSent = 0;
    qsizetype rowsKept = 0;
    double frameMs = 0;   // median of a frame made from the full window
    double drawMs = 0;    // median of the chart taking it and painting
    long over16 = 0;      // stalls above 16 ms
    double maxBusyMs = 0; // the most main-thread CPU time within one stall
};

// withPlot: nothing, or the plot's window.
Result run(std::optional<PlotModel::Window> withPlot)
{
    PseudoTerminal pty;
    Terminal terminal;
    // A short scrollback, so that memory growth is the plot's.
    terminal.setMaximumBlockCount(200);
    terminal.resize(640, 400);
    terminal.show();
    std::unique_ptr<PlotView> plot;
    if (withPlot) {
        plot = std::make_unique<PlotView>(&terminal, nullptr);
        plot->setWindow(*withPlot);
        plot->resize(640, 400);
        plot->show();
    }
    QCoreApplication::processEvents();
    Result result;
    if (!terminal.openConnections(pty.slavePath(), 115200, 8, 0, 1)) {
        std::printf("cannot open %s\n", qPrintable(pty.slavePath()));
        return result;
    }
    const double rssBefore = residentMegabytes();

    std::atomic<bool> writing = true;
    std::atomic<long> sent = 0;
    std::thread board([&] {
        // Ten lines every 10 ms: 1,000 a second, as a sketch with delay(1) prints them.
        const auto start = std::chrono::steady_clock::now();
        long i = 0;
        for (int tick = 1; writing; ++tick) {
            QByteArray burst;
            for (int k = 0; k < 10; ++k)
                burst += line(i++);
            for (qsizetype done = 0; done < burst.size();) {
                const ssize_t n = ::write(pty.masterFd(),
                                          burst.constData() + done,
                                          burst.size() - done);
                if (n > 0)
                    done += n;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sent = i;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
        }
    });

    std::vector<double> stalls;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    // After a second's warm-up (the chart's first layout, fonts).
    // The main thread's own CPU time within each gap tells its work from the machine's other
    // load taking the core away.
    double lastCpu = threadCpuMilliseconds();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = threadCpuMilliseconds();
        if (now > 1000000000LL) {
            stalls.push_back((now - last) / 1e6);
            result.maxBusyMs = std::max(result.maxBusyMs, cpu - lastCpu);
        }
        last = now;
        lastCpu = cpu;
    });
    tick.start();
    const double cpuBefore = threadCpuMilliseconds();
    QEventLoop loop;
    QTimer::singleShot(runSeconds * 500,
                       [&] { result.rssMiddleMb = residentMegabytes() - rssBefore; });
    QTimer::singleShot(runSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    result.cpuMsPerSecond = (threadCpuMilliseconds() - cpuBefore) / runSeconds;
    result.rssEndMb = residentMegabytes() - rssBefore;
    writing = false;
    board.join();
    tick.stop();
    terminal.closeConnections();
    result.linesSent = sent;
    if (plot) {
        result.rowsKept = qsizetype(plot->model().rows().size());
        // One redraw with the window full, by its parts: the frame, the chart's series, the paint.
        std::vector<double> frames, draws;
        for (int i = 0; i < 20; ++i) {
            QElapsedTimer part;
            part.start();
            const PlotFrame frame = plot->model().frame(plot->chart()->width());
            frames.push_back(part.nsecsElapsed() / 1e6);
            part.restart();
            plot->chart()->showFrame(frame);
            plot->chart()->repaint();
            draws.push_back(part.nsecsElapsed() / 1e6);
        }
        std::sort(frames.begin(), frames.end());
        std::sort(draws.begin(), draws.end());
        result.frameMs = frames[frames.size() / 2];
        result.drawMs = draws[draws.size() / 2];
    }
    std::sort(stalls.begin(), stalls.end());
    if (!stalls.empty()) {
        result.maxStallMs = stalls.back();
        result.p99StallMs = stalls[std::min(stalls.size() - 1, stalls.size() * 99 / 100)];
        result.over16 = std::count_if(stalls.begin(), stalls.end(), [](double s) {
            return s > 16;
        });
    }
    return result;
}

void report(const char *label, const Result &r, const Result &base)
{
    std::printf("%-26s\n  stall max %6.1f ms (%4.2fx), %ld over 16 ms, busy at most %5.1f ms  p99 "
                "%5.1f ms  main-thread CPU %6.1f ms/s "
                "(%4.2fx)\n  RSS +%6.1f MB at %d s, +%6.1f MB at %d s  lines %ld kept %lld  "
                "frame %.2f ms draw %.2f ms\n",
                label,
                r.maxStallMs,
                base.maxStallMs > 0 ? r.maxStallMs / base.maxStallMs : 0,
                r.over16,
                r.maxBusyMs,
                r.p99StallMs,
                r.cpuMsPerSecond,
                base.cpuMsPerSecond > 0 ? r.cpuMsPerSecond / base.cpuMsPerSecond : 0,
                r.rssMiddleMb,
                runSeconds / 2,
                r.rssEndMb,
                runSeconds,
                r.linesSent,
                qlonglong(r.rowsKept),
                r.frameMs,
                r.drawMs);
    std::fflush(stdout);
}

double heapMegabytes()
{
    return double(mallinfo2().uordblks) / 1e6;
}

// Memory in the plot's hands, free of the pseudo-terminal's timing: a minute of 1,000 lines a
// second handed to the terminal as read at their simulated times, the heap in use measured after
// 10, 30 and 60 s of them. Bounded by the window: flat once the window is full.
void memoryOverAMinute(const char *label, const PlotModel::Window &window)
{
    Terminal terminal;
    terminal.setMaximumBlockCount(200);
    PlotView plot(&terminal, nullptr);
    plot.setWindow(window);
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    QCoreApplication::processEvents();
    const double before = heapMegabytes();
    std::printf("%-26s heap", label);
    long i = 0;
    for (const int seconds : {10, 30, 60}) {
        for (; i < seconds * 1000L; i += 10) {
            QByteArray burst;
            for (int k = 0; k < 10; ++k)
                burst += line(i + k);
            terminal.insertReceivedBytes(burst, start + i);
            if (i % 1000 == 0) {
                terminal.flushReceived();
                plot.refresh();
            }
        }
        terminal.flushReceived();
        plot.refresh();
        std::printf("  +%5.2f MB at %2d s (%lld lines kept)",
                    heapMegabytes() - before,
                    seconds,
                    qlonglong(plot.model().rows().size()));
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc > 1)
        runSeconds = std::max(2, std::atoi(argv[1]));
    PlotChartLibrary::setDirectory(QStringLiteral(PLOTCHART_DIR));
    std::printf(
            "1,000 lines/s of 4 values into the terminal for %d s each (goal: stall <= 16 ms)\n",
            runSeconds);
    const Result base = run(std::nullopt);
    report("terminal alone (baseline)", base, base);
    report("plot, last 5 s", run(PlotModel::Window{5, PlotModel::Unit::Seconds}), base);
    report("plot, last 30 s", run(PlotModel::Window{30, PlotModel::Unit::Seconds}), base);
    report("plot, last 10,000 points",
           run(PlotModel::Window{10000, PlotModel::Unit::Points}),
           base);
    std::printf("\nA minute of lines at their simulated read times (heap in use, mallinfo2):\n");
    memoryOverAMinute("plot, last 5 s", {5, PlotModel::Unit::Seconds});
    memoryOverAMinute("plot, last 30 s", {30, PlotModel::Unit::Seconds});
    memoryOverAMinute("plot, last 10,000 points", {10000, PlotModel::Unit::Points});
    return 0;
}
