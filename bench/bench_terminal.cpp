// The terminal under a board that sends as fast as the line takes it: a pseudo-terminal master
// writes numbered lines for 5 s (or an hour's worth at 115200 bit/s, the flood) into an open
// Terminal, in text and hex views, with and without timestamps. Reports bytes shown per second
// (checked by content), the longest main-thread stall meanwhile, memory growth per MB received, for
// the whole text kept and for the bounded scrollback; then how fast closing wakes the reader and
// the CPU used after the adapter is unplugged.
#include "benchstats.h"
#include "pty.h"
#include "sessionfixture.h"

#include "model/sessionsettings.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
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

double threadCpuMilliseconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// How a stream is shown, and how much is sent: for streamTime, or a fixed amount (the flood).
struct StreamView
{
    bool hex = false;
    bool timestamps = false;
    qint64 bytesToSend = 0; // 0: for streamTime
    bool lineEnds = true;
    bool log = false; // to a file in a temporary folder
};

// The received text of a kept line without its timestamp.
QString withoutStamp(const QString &line)
{
    if (line.startsWith(u'[') && line.size() > 15 && line.at(13) == u']')
        return line.mid(15);
    return line;
}

// The stream's bytes from offset on, regenerated as the writer wrote them.
QByteArray streamBytes(qint64 offset, qint64 length)
{
    QByteArray all;
    long i = 0;
    while (all.size() < offset + length)
        all += lineNumber(i++);
    return all.mid(offset, length);
}

// Hex rows back to bytes; the offset of the first row in *first.
QByteArray bytesOfHexRows(QTextDocument *document, qint64 *first)
{
    QByteArray bytes;
    *first = -1;
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next()) {
        const QString row = withoutStamp(block.text()).trimmed();
        if (row.size() < 10)
            continue;
        bool ok = false;
        const qint64 offset = row.left(8).toLongLong(&ok, 16);
        if (!ok)
            continue;
        if (*first < 0)
            *first = offset;
        const QString pairs = row.mid(10, row.indexOf(u'|') - 10);
        bytes += QByteArray::fromHex(pairs.toLatin1());
    }
    return bytes;
}

void stream(int scrollback, const char *label, StreamView options = {})
{
    PseudoTerminal pty;
    Terminal view;
    view.setMaximumBlockCount(scrollback);
    view.setHexView(options.hex);
    view.setTimestamps(options.timestamps);
    QTemporaryDir logFolder;
    if (options.log && !view.log().start(logFolder.filePath(QStringLiteral("bench.log"))))
        std::printf("  the log would not start\n");
    view.resize(800, 600);
    view.show();
    QCoreApplication::processEvents();
    if (!view.openConnections(pty.slavePath(), 115200, 8, 0, 1)) {
        std::printf("cannot open %s\n", qPrintable(pty.slavePath()));
        return;
    }
    const double rssBefore = residentMegabytes();

    std::atomic<bool> writing = true;
    std::atomic<long> lines = 0;
    std::atomic<qint64> bytesWritten = 0;
    std::vector<std::pair<double, double>> rssOverFlood; // MB sent, MB RSS growth
    std::thread writer([&] {
        const auto end = std::chrono::steady_clock::now() + streamTime;
        long i = 0;
        const auto more = [&] {
            return options.bytesToSend > 0 ? bytesWritten < options.bytesToSend
                                           : std::chrono::steady_clock::now() < end;
        };
        while (more()) {
            QByteArray burst;
            for (int k = 0; k < 16; ++k) {
                burst += lineNumber(i++);
                if (!options.lineEnds)
                    burst.replace('\n', 'x').replace('\r', 'x');
            }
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
        if (options.hex) {
            // The last row ends with the last line's end.
            // The last row's offset and byte count reach the end of what was sent.
            const QString row = withoutStamp(view.document()->lastBlock().previous().text())
                                        .trimmed();
            bool ok = false;
            const qint64 offset = row.left(8).toLongLong(&ok, 16);
            const qsizetype bar = row.indexOf(u'|');
            return ok && bar > 0 && row.endsWith(u'|')
                   && offset + (row.size() - bar - 2) == bytesWritten;
        }
        if (!options.lineEnds)
            return view.document()->lastBlock().text().endsWith(
                    QString::fromUtf8(lineNumber(lines - 1).right(8))
                            .replace(u'\r', u'x')
                            .replace(u'\n', u'x'));
        const QString last = QString::fromUtf8(lineNumber(lines - 1).chopped(2));
        const QTextBlock block = view.document()->lastBlock().previous();
        return block.isValid() && withoutStamp(block.text()) == last;
    };
    double nextSample = 0;
    // The main thread waits in its event loop, as in the program, not in a polling loop.
    QEventLoop loop;
    QTimer check;
    double rssAtCap = 0;
    qint64 bytesAtCap = 0;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (scrollback > 0 && rssAtCap == 0 && view.document()->blockCount() >= scrollback) {
            rssAtCap = residentMegabytes();
            bytesAtCap = bytesWritten;
        }
        if (options.bytesToSend > 0 && bytesWritten / 1e6 >= nextSample) {
            rssOverFlood.emplace_back(bytesWritten / 1e6, residentMegabytes() - rssBefore);
            nextSample += options.bytesToSend / 4e6;
        }
        if (lastLineShown())
            loop.quit();
        if (!writing
            && clock.elapsed()
                       > 30000 + 2 * streamTime.count() * 1000 + options.bytesToSend / 500) {
            std::printf("  NOT SHOWN in time; last rows: %s | %s\n",
                        qPrintable(view.document()->lastBlock().previous().text().right(100)),
                        qPrintable(view.document()->lastBlock().text().right(100)));
            loop.quit();
        }
    });
    check.start(options.hex ? 200 : 20);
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

    // Content: every line kept is the line sent at its place, nothing lost or reordered (in hex,
    // every byte of the rows kept is the byte sent at its offset).
    int kept = view.document()->blockCount() - 1;
    bool intact = true;
    if (options.hex) {
        qint64 firstOffset = 0;
        const QByteArray shown = bytesOfHexRows(view.document(), &firstOffset);
        intact = firstOffset >= 0 && shown == streamBytes(firstOffset, shown.size());
    } else if (options.lineEnds) {
        // The first block may be the tail of a line cut by the scrollback bound.
        const long first = lines - kept;
        QTextBlock block = view.document()->firstBlock().next();
        for (long i = first + 1; i < lines && block.isValid(); ++i, block = block.next()) {
            if (withoutStamp(block.text()) != QString::fromUtf8(lineNumber(i).chopped(2))) {
                intact = false;
                std::printf("  mismatch at line %ld: %s\n", i, qPrintable(block.text()));
                break;
            }
        }
    }

    if (options.log)
        std::printf("  log:                 %.1f MB written, %s\n",
                    QFileInfo(view.log().path()).size() / 1e6,
                    view.log().active() ? "still on" : "STOPPED");
    const double megabytes = bytesWritten / 1e6;
    const double rssGrowth = residentMegabytes() - rssBefore;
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
                    residentMegabytes() - rssAtCap,
                    (bytesWritten - bytesAtCap) / 1e6);
    std::printf("  at 115200 bit/s (41.5 MB/h): %.0f MB per hour at this rate\n",
                rssGrowth / megabytes * 41.5);
    for (const auto &[sent, growth] : rssOverFlood)
        std::printf("  after %6.1f MB sent: %.1f MB above start\n", sent, growth);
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

// A board unplugged and plugged in again under the same link: the time from the port event
// reaching the session until its terminal is open on the board again.
void reconnectLatency()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyV0"));
    auto board = std::make_unique<PseudoTerminal>();
    if (!board->linkAs(link))
        return;
    SessionFixture fixture;
    const QList<SerialPort> ports{{QStringLiteral("ttyV0"), link}};
    fixture.registry.setPorts(ports);
    auto session = fixture.named(dir.filePath(QStringLiteral("b.flashkit")),
                                 {{SessionKeys::terminalSerialPort, QStringLiteral("ttyV0")}});
    session->sessionTerminal().open();
    std::vector<double> millis;
    for (int i = 0; i < 50 && session->terminal()->connected(); ++i) {
        board->closeMaster();
        QFile::remove(link);
        if (!QTest::qWaitFor([&] { return session->sessionTerminal().lineLost(); }))
            break;
        session->serialPortsChanged(false, {});
        board = std::make_unique<PseudoTerminal>();
        board->linkAs(link);
        QElapsedTimer clock;
        clock.start();
        session->serialPortsChanged(true, ports);
        if (!QTest::qWaitFor([&] { return session->terminal()->connected(); }, 2000))
            break;
        millis.push_back(clock.nsecsElapsed() / 1e6);
    }
    if (millis.empty()) {
        std::printf("reconnect: did not reconnect\n");
        return;
    }
    std::sort(millis.begin(), millis.end());
    std::printf("board back -> terminal reopened: median %.2f ms, max %.2f ms (%zu replugs)\n",
                millis[millis.size() / 2],
                millis.back(),
                millis.size());
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    // bench_terminal <seconds>: only the bounded scrollback, for that long (memory over time).
    if (argc > 1 && QByteArray(argv[1]) == "hexlog") {
        stream(Terminal::defaultScrollbackLines,
               "hex view, timestamps and the log on:",
               {.hex = true, .timestamps = true, .log = true});
        return 0;
    }
    if (argc > 1) {
        streamTime = std::chrono::seconds(QByteArray(argv[1]).toInt());
        stream(Terminal::defaultScrollbackLines, "bounded scrollback (default lines):");
        return 0;
    }
    stream(0, "whole text kept (no line limit; the character bound holds):");
    stream(Terminal::defaultScrollbackLines, "bounded scrollback (default lines):");
    stream(Terminal::defaultScrollbackLines,
           "hex view, timestamps and the log on:",
           {.hex = true, .timestamps = true, .log = true});
    stream(Terminal::defaultScrollbackLines, "timestamps on (text):", {.timestamps = true});
    // An hour at 115200 bit/s (11,520 bytes/s: 41.5 MB) in every view, sent as fast as the
    // line takes it; memory is sampled as it goes.
    constexpr qint64 hour = 41472000;
    stream(Terminal::defaultScrollbackLines, "flood, text view:", {.bytesToSend = hour});
    stream(Terminal::defaultScrollbackLines,
           "flood, text view with timestamps:",
           {.timestamps = true, .bytesToSend = hour});
    stream(Terminal::defaultScrollbackLines,
           "flood, hex view with timestamps:",
           {.hex = true, .timestamps = true, .bytesToSend = hour});
    stream(Terminal::defaultScrollbackLines,
           "flood, no line ends ever:",
           {.bytesToSend = hour, .lineEnds = false});
    insertionCost(0, "view, whole text kept");
    insertionCost(Terminal::defaultScrollbackLines, "view, bounded scrollback");
    // A board that never sends a line end: one line that grows by every batch.
    insertionCost(Terminal::defaultScrollbackLines, "view, no line ends (6.5 MB line)", false);
    closeLatency();
    idleAfterUnplug();
    reconnectLatency();
    return 0;
}
