#pragma once

#include <QString>

#include <memory>

class PortRegistry;
class PortWatch;

// Batch mode's production bench: "flashkit --batch produce SESSION" programs every board that
// appears until SIGINT, SIGTERM or SIGHUP, prints one line per board on standard output and exits
// with the number of failed boards (at most 125), or 2 when the bench could not be armed (128 +
// the signal when the signal came while the session was still being checked).
namespace BatchProduce {

inline constexpr int maxExitStatus = 125;

// One line per board: "PASS ttyUSB0 serial 1001 3.21 s" or "FAIL ttyUSB1 serial 1002 0.80 s:
// the reason".
int run(const QString &sessionFile, const QString &packagePath);
// The same with the registry and the hot-plug watch given (tests; the watch may be null).
int run(const QString &sessionFile,
        const QString &packagePath,
        PortRegistry &registry,
        std::unique_ptr<PortWatch> watch);

} // namespace BatchProduce
