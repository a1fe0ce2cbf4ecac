// The terminal under a board that sends as fast as the line takes it: a pseudo-terminal master
// writes numbered lines for 5 s into an open Terminal. Reports bytes shown per second (checked by
// content), the longest main-thread stall meanwhile, memory growth per MB received, for the whole
// text kept and for the bounded scrollback; then how fast closing wakes the reader and the CPU
// used after the adapter is unplugged.
#include "pty.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

auto streamTime = std::chrono::seconds(5);

QByteArray lineNumber(long i)
{
    // 64 bytes with CR LF, as a chatty sketch prints them.
    QByteArray line = QByteArray::number(qlonglong(i)).rightJustified(10, '0');
    line += " sensor=1023 temp=21.5 humidity=40.1 status=ok \xc2\xb5s=12";
    line = line.leftJustified(62, '.');
    return line + "\r\n";
}

double rssMegabytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * ::sysconf(_SC_PAGESIZE) / 1e6 : 0;
}

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double threadCpuMilliseconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void stream(int scrollback, const char *label)
{
    PseudoTerminal pty;
    Terminal view;
    view.setMaximumBlockCount(scrollback);
    view.resize(800, 600);
    view.show();
    QCoreApplication::processEvents();
    if (!view.openConnections(pty.slavePath(), 115200, 8, 0, 1)) {
        std::printf("cannot open %s\n", qPrintable(pty.slavePath()));
        return;
    }
    const double rssBefore = rssMegabytes();

    std::atomic<bool> writing = true;
    std::atomic<long> lines = 0;
    std::atomic<qint64> bytesWritten = 0;
    std::thread writer([&] {
        const auto end = std::chrono::steady_clock::now() + streamTime;
        long i = 0;
        while (std::chrono::steady_clock::now() < end) {
            QByteArray burst;
            for (int k = 0; k < 16; ++k)
                burst += lineNumber(i++);
            qsizetype done = 0;
            while (done < burst.size()) {
                const ssize_t n = ::write(pty.masterFd(),
                                          burst.constData() + done,
                                          burst.size() - done);
                if (n <= 0)
                    break;
                done += n;
            }
            bytesWritten += burst.size();
        }
        lines = i;
        writing = false;
    });

    std::vector<double> ticks;
    std::vector<double> threadCpu;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        ticks.push_back(clock.nsecsElapsed() / 1e6);
        threadCpu.push_back(threadCpuMilliseconds());
    });
    timer.start();

    // Shown when the last line has arrived whole.
    const auto lastLineShown = [&] {
        if (writing)
            return false;
        const QString last = QString::fromUtf8(lineNumber(lines - 1).chopped(2));
        const QTextBlock block = view.document()->lastBlock().previous();
        return block.isValid() && block.text() == last;
    };
    // The main thread waits in its event loop, as in the program, not in a polling loop.
    QEventLoop loop;
    QTimer check;
    double rssAtCap = 0;
    qint64 bytesAtCap = 0;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (scrollback > 0 && rssAtCap == 0 && view.document()->blockCount() >= scrollback) {
            rssAtCap = rssMegabytes();
            bytesAtCap = bytesWritten;
        }
        if (lastLineShown())
            loop.quit();
    });
    check.start(20);
    loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    timer.stop();
    writer.join();

    // The wall-clock gap includes time the machine gave to other processes; the main thread's
    // own CPU time within a gap is what the terminal costs it.
    double longest = 0;
    double longestBusy = 0;
    for (size_t i = 1; i < ticks.size(); ++i) {
        longest = std::max(longest, ticks[i] - ticks[i - 1]);
        longestBusy = std::max(longestBusy, threadCpu[i] - threadCpu[i - 1]);
    }

    // Content: every line kept is the line sent at its place, nothing lost or reordered.
    const int kept = view.document()->blockCount() - 1;
    const long first = lines - kept;
    bool intact = true;
    QTextBlock block = view.document()->firstBlock();
    for (long i = first; i < lines && block.isValid(); ++i, block = block.next()) {
        if (block.text() != QString::fromUtf8(lineNumber(i).chopped(2))) {
            intact = false;
            std::printf("  mismatch at line %ld: %s\n", i, qPrintable(block.text()));
            break;
        }
    }
    const double megabytes = bytesWritten / 1e6;
    const double rssGrowth = rssMegabytes() - rssBefore;
    std::printf("%s\n", label);
    std::printf("  received:            %.1f MB in %.2f s = %.2f MB/s, %ld lines\n",
                megabytes,
                seconds,
                megabytes / seconds,
                long(lines));
    std::printf("  content:             %s (%d lines kept, checked)\n",
                intact ? "intact" : "BROKEN",
                kept);
    std::printf("  longest stall:       %.1f ms wall, %.1f ms main-thread CPU (%zu ticks of a 5 ms "
                "timer)\n",
                longest,
                longestBusy,
                ticks.size());
    std::printf("  memory growth:       %.1f MB, %.2f MB per MB received\n",
                rssGrowth,
                rssGrowth / megabytes);
    if (rssAtCap > 0)
        std::printf("  once the scrollback is full: %.1f MB growth over %.1f MB more received\n",
                    rssMegabytes() - rssAtCap,
                    (bytesWritten - bytesAtCap) / 1e6);
    std::printf("  at 115200 bit/s (41.5 MB/h): %.0f MB per hour at this rate\n",
                rssGrowth / megabytes * 41.5);
    view.closeConnections();
}

// The view alone: batches of 256 lines (16 KB, about what 8 ms of a fast line brings) appended
// to a shown view, as the display timer does.
void insertionCost(int scrollback, const char *label, bool lineEnds = true)
{
    Terminal view;
    view.setMaximumBlockCount(scrollback);
    view.resize(800, 600);
    view.show();
    QCoreApplication::processEvents();
    std::vector<double> millis;
    long n = 0;
    for (int batch = 0; batch < 400; ++batch) {
        QString text;
        for (int k = 0; k < 256; ++k)
            text += QString::fromUtf8(lineNumber(n++).chopped(2)) + (lineEnds ? u'\n' : u' ');
        const auto start = std::chrono::steady_clock::now();
        view.insertReceivedBytes(text.toUtf8());
        view.flushReceived();
        QCoreApplication::processEvents(); // the repaint that follows
        millis.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count());
    }
    std::sort(millis.begin(), millis.end());
    std::printf("%s: 16 KB batch shown in median %.2f ms, 99th %.2f ms, max %.2f ms\n",
                label,
                millis[millis.size() / 2],
                millis[millis.size() * 99 / 100],
                millis.back());
}

void closeLatency()
{
    PseudoTerminal pty;
    Terminal view;
    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
        if (!view.openConnections(pty.slavePath(), 9600, 8, 0, 1))
            return;
        QTest::qWait(1); // the reader is in its wait
        const auto start = std::chrono::steady_clock::now();
        view.closeConnections();
        while (view.line().readerRunning())
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                        .count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("close wakes the reader: median %.0f us, max %.0f us (200 closes)\n",
                micros[micros.size() / 2],
                micros.back());
}

void idleAfterUnplug()
{
    PseudoTerminal pty;
    Terminal view;
    if (!view.openConnections(pty.slavePath(), 9600, 8, 0, 1))
        return;
    pty.closeMaster();
    if (!QTest::qWaitFor([&] { return !view.connected(); }))
        std::printf("the input did not end\n");
    const double before = cpuSeconds();
    QTest::qWait(2000);
    std::printf("after an unplug: connected %d, %.1f ms CPU in 2 s, reader running %d\n",
                int(view.connected()),
                (cpuSeconds() - before) * 1000,
                int(view.line().readerRunning()));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // bench_terminal <seconds>: only the bounded scrollback, for that long (memory over time).
    if (argc > 1) {
        streamTime = std::chrono::seconds(QByteArray(argv[1]).toInt());
        stream(Terminal::defaultScrollbackLines, "bounded scrollback (default lines):");
        return 0;
    }
    stream(0, "whole text kept (no scrollback limit):");
    stream(Terminal::defaultScrollbackLines, "bounded scrollback (default lines):");
    insertionCost(0, "view, whole text kept");
    insertionCost(Terminal::defaultScrollbackLines, "view, bounded scrollback");
    // A board that never sends a line end: one line that grows by every batch.
    insertionCost(Terminal::defaultScrollbackLines, "view, no line ends (6.5 MB line)", false);
    closeLatency();
    idleAfterUnplug();
    return 0;
}
