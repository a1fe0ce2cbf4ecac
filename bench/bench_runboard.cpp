// Resolving a session into a board and every check before a program run, against the checks
// alone on a board resolved beforehand (what a run cost before a session was resolved by ids), in
// the same run: a part of the built-in rows and a part only avrdude's list has, with a 14 KiB
// sketch. The catalogue is avrdude 8.2's recorded text, parsed once as a run finds it cached.
#include "benchstats.h"

#include "model/sessionsettings.h"
#include "tool/board.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

// Returns the whole recorded file, or an empty array when it cannot be opened; an empty listing
// leaves the parsed facts or descriptions empty, and the check after parsing then ends the run
// with status 1.
QByteArray recorded(const char *name)
{
    QFile file(QStringLiteral(BENCH_DATA_DIR "/avrdude/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds an Intel hex text of 14 KiB: 896 data records of 16 bytes each, then the end-of-file
// record.
QByteArray sketch()
{
    QByteArray text;
    for (int address = 0; address < 14 * 1024; address += 16) {
        QByteArray bytes;
        bytes.append(char(16));
        // The address takes two bytes, high first; the last record starts at 0x37F0, so it fits.
        bytes.append(char(address >> 8));
        bytes.append(char(address & 0xff));
        bytes.append(char(0));
        // Each data byte is the low byte of five times its address, so the image is not all one
        // value.
        for (int i = 0; i < 16; ++i)
            bytes.append(char((address + i) * 5));
        unsigned sum = 0;
        for (char c : bytes)
            sum += quint8(c);
        // The checksum is the two's complement of the byte sum. For the first record the sum is 16
        // + (0 + 5 + … + 75) = 616; 616 & 0xff = 104, and 0x100 − 104 = 152, written as 98.
        bytes.append(char((0x100 - (sum & 0xff)) & 0xff));
        text += ':' + bytes.toHex().toUpper() + '\n';
    }
    return text + ":00000001FF\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ToolCatalogue catalogue;
    catalogue.programmers = ToolCatalogue::parseListing(recorded("programmers-8.2.txt"));
    catalogue.parts = ToolCatalogue::parseListing(recorded("parts-8.2.txt"));
    // The facts parser takes the already parsed part list, so the parts must be read before it.
    catalogue.partFacts = ToolCatalogue::parseFacts(recorded("partdata-8.2.txt"), catalogue.parts);
    catalogue.programmerDescriptions = ToolDescriptions::parseProgrammers(
            recorded("programmer-config-8.2.txt"));
    if (catalogue.partFacts.isEmpty() || catalogue.programmerDescriptions.isEmpty()) {
        std::fprintf(stderr, "the recorded catalogue could not be read\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sketch.hex"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(sketch());
    }
    struct Case
    {
        const char *name;
        const char *part;
    };
    const Case cases[] = {{"built-in part (ATmega328P)", "ATmega328P"},
                          {"part from avrdude's list (ATmega168PA)", "ATmega168PA"}};
    constexpr int rounds = 200;
    std::printf("resolving a session into a board and checking it, against the checks alone\n");
    for (const Case &c : cases) {
        // Starts from the default settings and sets the programmer, the part, the sketch and a
        // high fuse on top.
        QVariantMap dictionary = SessionSettings::defaults();
        dictionary.insert(SessionKeys::programmer, QStringLiteral("Atmel AVR ISP"));
        dictionary.insert(SessionKeys::avrDevice, QLatin1String(c.part));
        dictionary.insert(SessionKeys::hexPath, path);
        dictionary.insert(SessionKeys::hFuse, QStringLiteral("df"));
        // Resolved once, outside the timing, to serve as the board the baseline checks are given;
        // an empty part means resolution failed.
        const Board resolved = Boards::fromSession(dictionary, &catalogue, {});
        if (resolved.part.isEmpty())
            return 1;
        std::vector<double> baseline;
        std::vector<double> measured;
        // Each round times the checks alone, then resolution plus the same checks, so both see the
        // same load.
        for (int round = 0; round < rounds; ++round) {
            // In turn, so that a busy moment hits both alike.
            QElapsedTimer clock;
            clock.start();
            const RunChecks::Outcome checks = RunChecks::beforeUpload(dictionary,
                                                                      resolved,
                                                                      &catalogue);
            // Nanoseconds divided by 1e6 give milliseconds.
            baseline.push_back(double(clock.nsecsElapsed()) / 1e6);
            clock.restart();
            const Board board = Boards::fromSession(dictionary, &catalogue, {});
            const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary,
                                                                       board,
                                                                       &catalogue);
            measured.push_back(double(clock.nsecsElapsed()) / 1e6);
            // The refusal test comes after both timings so that printing never falls inside a
            // measured span; the baseline's refusal is reported first when both refuse.
            if (checks.refusal || outcome.refusal) {
                std::fprintf(stderr,
                             "%s: refused: %s\n",
                             c.name,
                             qPrintable((checks.refusal ? checks : outcome).refusal->informative));
                return 1;
            }
        }
        const Spread base = spreadOf(baseline);
        const Spread whole = spreadOf(measured);
        // The last figure is the median of the whole path divided by the median of the checks
        // alone, so 1.000x means resolving adds nothing.
        std::printf("  %-40s checks alone %.3f ms, resolved and checked %.3f ms: %.3fx\n",
                    c.name,
                    base.median,
                    whole.median,
                    whole.median / base.median);
    }
    return 0;
}
