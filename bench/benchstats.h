#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

// What the benchmarks measure alike.

// The spread of a benchmark's timings: the median is the middle value (the mean of the two middle
// ones of an even count), p95 the value at 95 % of the sorted list. All zero for no timings.
struct Spread
{
    double min = 0;
    double median = 0;
    double p95 = 0;
    double max = 0;
    std::size_t n = 0;
};

inline Spread spreadOf(std::vector<double> values)
{
    Spread spread;
    spread.n = values.size();
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    const auto at = [&](double share) {
        return values[std::min(values.size() - 1,
                               static_cast<std::size_t>(share * double(values.size())))];
    };
    spread.min = values.front();
    const std::size_t n = values.size();
    spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.p95 = at(0.95);
    spread.max = values.back();
    return spread;
}

inline double median(std::vector<double> values)
{
    return spreadOf(std::move(values)).median;
}

// User and system CPU time of this process so far, its ended threads included.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// This process's resident memory now, in megabytes (0 when it cannot be read).
inline double residentMegabytes()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    long size = 0;
    long resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}
