// The checks before a program run on a 256 KiB flash image (Intel hex, 16 bytes a record, as
// compilers write it), against the baseline of only reading the file, in the same run.
#include "benchstats.h"

#include "model/sessionsettings.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

// The record is count, high address, low address, type, data, then a checksum that makes all the
// bytes sum to zero modulo 256. For example, the end record 00 00 00 01 sums to 1, giving checksum
// FF, as in ":00000001FF".
QByteArray record(int type, int address, const QByteArray &data)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xff));
    bytes.append(char(type));
    bytes.append(data);
    unsigned sum = 0;
    for (char c : bytes)
        sum += quint8(c);
    bytes.append(char((0x100 - (sum & 0xff)) & 0xff));
    return ':' + bytes.toHex().toUpper() + '\n';
}

// The data bytes are (address + i) * 7, truncated to 8 bits.
QByteArray image256k()
{
    QByteArray text;
    for (int address = 0; address < 256 * 1024; address += 16) {
        // At each 64 KiB boundary, a type-4 record gives the upper 16 address bits. At address
        // 0x10000 its data is 00 01, and later records then use only the low 16 bits.
        if (address % 0x10000 == 0)
            text += record(4, 0, QByteArray(1, '\0') + char(address >> 16));
        QByteArray data(16, Qt::Uninitialized);
        for (int i = 0; i < 16; ++i)
            data[i] = char((address + i) * 7);
        text += record(0, address & 0xffff, data);
    }
    return text + ":00000001FF\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.hex"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(image256k());
    }
    // The part's sizes as a 256 KiB part has them (read once per tool, not part of the check).
    ToolCatalogue catalogue;
    catalogue.parts = {{QStringLiteral("m2560"), QStringLiteral("ATmega2560")}};
    catalogue.partFacts = {{QStringLiteral("m2560"),
                            QStringLiteral("ATmega2560"),
                            QByteArray("\x1e\x98\x01", 3),
                            256 * 1024,
                            4096,
                            {}}};
    // The session's defaults with only the image path changed, so the checks read the generated
    // file.
    QVariantMap dictionary = SessionSettings::defaults();
    dictionary.insert(SessionKeys::hexPath, path);
    const Board board = Board::of(QStringLiteral("stk500v2"), QStringLiteral("m2560"));

    constexpr int rounds = 60;
    std::vector<double> checks;
    std::vector<double> reads;
    // Each round reads the file and then runs the checks, so both timings come from the same
    // round.
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.readAll().isEmpty())
            return 1;
        reads.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, board, &catalogue);
        checks.push_back(double(clock.nsecsElapsed()) / 1e6);
        // Any refusal or warning ends the benchmark with 1, so every timing is of checks that
        // passed the image with nothing to report.
        if (outcome.refusal || !outcome.warnings.isEmpty())
            return 1;
    }
    const Spread check = spreadOf(checks);
    const Spread read = spreadOf(reads);
    std::printf("checks before the run, 256 KiB image (%lld bytes of hex): median %.2f ms, p95 "
                "%.2f ms (limit 5 ms)\n",
                static_cast<long long>(QFile(path).size()),
                check.median,
                check.p95);
    // For example, a 2 ms check against a 0.5 ms read prints 4.0x.
    std::printf(
            "baseline, reading the file alone: median %.2f ms; the checks cost %.1fx the read\n",
            read.median,
            check.median / read.median);
    return 0;
}
