// The cost of run feedback on the main thread: avrdude's text of a program run (captured from
// avrdude 7.1) fed to the progress parser and the failure explainer in the small pieces avrdude
// writes, and a flood of text in the runner's 1024-byte reads.
#include "tool/runprogress.h"
#include "tool/runverdict.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <ctime>

namespace {

struct Cost
{
    double nsPerByte;      // thread CPU time, so other work on the machine does not count
    double longestPieceUs; // wall time of the slowest piece, preemption included
};

qint64 cpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Cost feed(const QStringList &pieces, int rounds)
{
    RunProgressParser parser;
    FailureExplainer explainer;
    qint64 bytes = 0;
    qint64 longest = 0;
    const qint64 start = cpuNs();
    for (int round = 0; round < rounds; ++round) {
        parser.reset();
        explainer.reset();
        for (const QString &piece : pieces) {
            QElapsedTimer one;
            one.start();
            parser.feed(piece);
            explainer.feed(piece);
            longest = std::max(longest, one.nsecsElapsed());
            bytes += piece.size();
        }
    }
    return {double(cpuNs() - start) / double(bytes), longest / 1000.0};
}

QStringList split(const QString &text, int size)
{
    QStringList pieces;
    for (qsizetype at = 0; at < text.size(); at += size)
        pieces.append(text.mid(at, size));
    return pieces;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QFile file(QStringLiteral(TEST_DATA_DIR "/avrdude/program-7.1.txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
        return 1;
    }
    const QString program = QString::fromUtf8(file.readAll());
    QString flood;
    for (int i = 0; i < 64; ++i)
        flood += QString(63, QLatin1Char('x')) + QLatin1Char('\n');

    const Cost small = feed(split(program, 4), 2000);
    const Cost reads = feed(split(program, 1024), 2000);
    const Cost floodCost = feed(split(flood.repeated(256), 1024), 20);
    std::printf("program text, 4-byte pieces:   %.1f ns/byte, longest piece %.1f us\n",
                small.nsPerByte,
                small.longestPieceUs);
    std::printf("program text, 1024-byte reads: %.1f ns/byte, longest piece %.1f us\n",
                reads.nsPerByte,
                reads.longestPieceUs);
    std::printf("text flood, 1024-byte reads:   %.1f ns/byte, longest piece %.1f us\n",
                floodCost.nsPerByte,
                floodCost.longestPieceUs);
    return 0;
}
