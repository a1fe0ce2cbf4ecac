// Batch program of a 556-byte image on the emulated board with avrdude's catalogue in the cache
// folder, against the same avrdude command run bare: the two take turns, the median of each and
// their ratio are printed. Also the catalogue read cold (avrdude's four listings) and from the
// cache, in this process.
#include "benchstats.h"
#include "boardprocess.h"
#include "programbench.h"

#include "model/plistfile.h"
#include "serial/extraports.h"
#include "tool/cataloguecache.h"
#include "tool/toolcatalogue.h"
#include "tool/tooldescriptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char avrdude[] = "/usr/bin/avrdude";
constexpr int rounds = 15;
constexpr int reads = 5;

QByteArray image()
{
    QByteArray image(556, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) ^ (i >> 7));
    return image;
}

double batch(const QString &sessionFile)
{
    return ProgramBench::timedProgram(FLASHKIT_EXECUTABLE,
                                      {QStringLiteral("--batch"),
                                       QStringLiteral("program"),
                                       sessionFile});
}

// Seconds a read of the catalogue took, or a negative number when it had a problem.
double timedRead(const QString &cacheFolder)
{
    const auto start = Clock::now();
    const ToolCatalogue catalogue = ToolCatalogue::read(QString::fromLatin1(avrdude), cacheFolder);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!catalogue.problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(catalogue.problem));
        return -1;
    }
    return elapsed.count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!QFileInfo(QString::fromLatin1(avrdude)).isExecutable()) {
        std::printf("bench_catalogue_cache: %s not found, skipped\n", avrdude);
        return 0;
    }
    QTemporaryDir dir;
    const QString cache = dir.filePath(QStringLiteral("cache"));

    // The catalogue in this process: cold (no cache folder: the four listings each time) and
    // from the cache.
    std::vector<double> cold;
    std::vector<double> warm;
    for (int i = 0; i < reads; ++i)
        cold.push_back(timedRead({}));
    if (timedRead(cache) < 0) // fills the cache
        return 1;
    for (int i = 0; i < reads; ++i)
        warm.push_back(timedRead(cache));
    for (const std::vector<double> *times : {&cold, &warm})
        for (const double t : *times)
            if (t < 0)
                return 1;
    // The read from the cache in its parts: the key and the file, then the four parsers.
    std::vector<double> loads;
    std::vector<double> parses;
    const QString tool = QString::fromLatin1(avrdude);
    for (int i = 0; i < reads; ++i) {
        const auto start = Clock::now();
        const std::optional<CatalogueCache::Listings> kept
                = CatalogueCache::load(CatalogueCache::filePath(cache, tool),
                                       CatalogueCache::key(tool));
        const auto loaded = Clock::now();
        if (!kept)
            return 1;
        const auto parts = ToolCatalogue::parseListing(kept->parts);
        const std::size_t sizes = ToolCatalogue::parseListing(kept->programmers).size()
                                  + ToolCatalogue::parseFacts(kept->partFacts, parts).size()
                                  + ToolDescriptions::parseProgrammers(kept->programmerDescriptions)
                                            .size();
        const auto parsed = Clock::now();
        if (sizes == 0)
            return 1;
        loads.push_back(std::chrono::duration<double>(loaded - start).count());
        parses.push_back(std::chrono::duration<double>(parsed - loaded).count());
    }
    std::printf("catalogue read, median of %d: cold (four avrdude listings) %.1f ms, from the "
                "cache %.2f ms (key and file %.2f ms, parsing %.2f ms)\n",
                reads,
                spreadOf(cold).median * 1000,
                spreadOf(warm).median * 1000,
                spreadOf(loads).median * 1000,
                spreadOf(parses).median * 1000);

    BoardProcess board;
    if (!board.isReady()) {
        std::fprintf(stderr, "bench_catalogue_cache: the emulated board did not start\n");
        return 1;
    }
    const QString hex = dir.filePath(QStringLiteral("image.hex"));
    IntelHex::write(hex, image());
    const QStringList arguments = ProgramBench::arguments(board.linkPath(), hex);

    // Batch mode finds the board through the extra-ports variable; its user defaults and its
    // cache live in the private folder, so the package is the detected one (/usr).
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(board.linkPath()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("batchcache"))));
    const QString session = dir.filePath(QStringLiteral("board.flashkit"));
    // Programmer and part are the defaults ("Arduino UNO", "ATmega328P"): the same command line.
    if (!PlistFile::write(session,
                          {{QStringLiteral("AVR Serial Port"), board.linkName()},
                           {QStringLiteral("hexPath"), hex}})) {
        std::fprintf(stderr, "bench_catalogue_cache: the session file cannot be written\n");
        return 1;
    }

    // The first batch run reads the catalogue and keeps it; the rest find it kept.
    const double first = batch(session);
    if (first < 0 || QDir(dir.filePath(QStringLiteral("batchcache/flashkit"))).isEmpty()) {
        std::fprintf(stderr, "bench_catalogue_cache: the first batch run failed or kept nothing\n");
        return 1;
    }
    std::vector<double> batched;
    std::vector<double> direct;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which goes first, so neither always meets a board that has just been used.
        const bool batchFirst = i % 2 == 0;
        const double a = batchFirst ? batch(session)
                                    : ProgramBench::timedProgram(avrdude, arguments);
        const double b = batchFirst ? ProgramBench::timedProgram(avrdude, arguments)
                                    : batch(session);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "bench_catalogue_cache: a run failed\n");
            return 1;
        }
        batched.push_back(batchFirst ? a : b);
        direct.push_back(batchFirst ? b : a);
    }
    if (!board.flash().startsWith(image())) {
        std::fprintf(stderr, "bench_catalogue_cache: the board does not hold the image\n");
        return 1;
    }
    const Spread b = spreadOf(batched);
    const Spread d = spreadOf(direct);
    std::printf("program+verify 556 bytes: first batch run (cold cache) %.3f s; warm cache, median "
                "of %d: batch %.3f s (p95 %.3f), bare avrdude %.3f s (p95 %.3f); ratio %.3f\n",
                first,
                rounds,
                b.median,
                b.p95,
                d.median,
                d.p95,
                b.median / d.median);
    return 0;
}
