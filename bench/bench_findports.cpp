// Port enumeration as a session window load and the port search see it: findPorts over the
// system registry with 32 pseudo-terminals as extra ports, and its parts alone.
#include "pty.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/systemportregistry.h"
#include "serial/udevportregistry.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

// Each of the two benchmarks that use this times one call per repetition, 50 times, so every
// sample is a single enumeration.
constexpr int repetitions = 50;

// 32 pseudo-terminals linked as ttyV0..ttyV31 in a private folder, named by the environment.
struct Terminals
{
    // Each link is made as its terminal is created, so the folder holds exactly the terminals that
    // are alive; the glob pattern matches every link and nothing else in the private folder.
    Terminals()
    {
        for (int i = 0; i < maxPorts; ++i) {
            terminals.push_back(std::make_unique<PseudoTerminal>());
            terminals.back()->linkAs(dir.filePath(QStringLiteral("ttyV%1").arg(i)));
        }
        pattern = dir.filePath(QStringLiteral("ttyV*"));
    }
    QTemporaryDir dir;
    std::vector<std::unique_ptr<PseudoTerminal>> terminals;
    QString pattern;
};

// The function-local static is built on the first call and lives until exit, so both benchmarks
// share the same links. Because that first call comes before the timed loop, the cost of creating
// the terminals is never measured.
Terminals &terminals()
{
    static Terminals instance;
    return instance;
}

void findPortsWithExtraTerminals(benchmark::State &state)
{
    // The variable is set only for this benchmark and removed at its end, so the other benchmarks
    // run without the extra terminals.
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(terminals().pattern));
    SystemPortRegistry registry;
    QStringList names;
    QStringList paths;
    int count = 0;
    // The name and path lists are reused across iterations, and only the count from the last call
    // is reported.
    for (auto _ : state) {
        count = findPorts(registry, &names, &paths, maxPorts);
        benchmark::DoNotOptimize(count);
    }
    state.counters["ports"] = count;
    qunsetenv(ExtraPorts::environmentVariable);
}

void udevEnumeration(benchmark::State &state)
{
    UdevPortRegistry registry;
    qsizetype count = 0;
    for (auto _ : state) {
        // This enumerates the system's ports alone, with no extra ports added, which gives the
        // registry's share of findPorts.
        count = registry.enumerate().size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["ports"] = static_cast<double>(count);
}

void extraPortsMatching(benchmark::State &state)
{
    // The pattern is passed directly, so this times only the glob matching, without reading the
    // environment or settings.
    const QStringList patterns{terminals().pattern};
    qsizetype count = 0;
    for (auto _ : state) {
        count = ExtraPorts::matching(patterns).size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["ports"] = static_cast<double>(count);
}

void extraPortPatterns(benchmark::State &state)
{
    // The setting gives patterns() a value to read. It goes to the private configuration folder
    // that main sets up, and it is removed afterwards.
    QSettings().setValue(ExtraPorts::settingsKey, QStringList{QStringLiteral("/dev/rfcomm*")});
    for (auto _ : state)
        benchmark::DoNotOptimize(ExtraPorts::patterns());
    QSettings().remove(ExtraPorts::settingsKey);
}

// With ReportAggregatesOnly, only the statistics across the 50 one-call repetitions are printed,
// not each repetition.
BENCHMARK(findPortsWithExtraTerminals)
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(udevEnumeration)
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
// Without a fixed iteration count, the library picks how many calls to time.
BENCHMARK(extraPortsMatching)->Unit(benchmark::kMicrosecond);
BENCHMARK(extraPortPatterns)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // User defaults in a private folder: the benchmark never touches the developer's own.
    QTemporaryDir config;
    // The variable is set before the application exists, so every QSettings created during the run
    // reads and writes under the temporary folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    // This clears any value inherited from the shell, so no outside ports are added to the
    // results.
    qunsetenv(ExtraPorts::environmentVariable);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("FlashkitBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_findports"));
    // Initialize reads the library's own command-line flags from argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
