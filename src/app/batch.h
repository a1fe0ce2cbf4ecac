#pragma once

#include "serial/portaccess.h"

#include <QString>

class PortRegistry;
class PortSearchPause;

// Batch mode: one operation on a session file's settings without a window. Console text and
// alerts go to standard error, and the run's verdict is the last line there. Returns the process
// exit status: 2 after an alert (or a session file that cannot be read, or an unknown action),
// otherwise the tool's exit status. Needs a QCoreApplication but no running event loop.
namespace Batch {
inline constexpr int alertExitStatus = 2;
// avrdude said it succeeded but what it left behind is unusable (an incomplete dump).
inline constexpr int failedRunExitStatus = 1;

// ACTION is one of program, dump, fuse, efuse, hfuse, lfuse. Ports come from the system's
// registry; "(Dynamic)" waits for a new port as the session window does.
int run(const QString &action, const QString &sessionFile, const QString &packagePath);
// The same with the registry, the search's pause and the port's access check given (tests).
int run(const QString &action,
        const QString &sessionFile,
        const QString &packagePath,
        PortRegistry &registry,
        PortSearchPause &pause,
        const PortAccess &access = PortAccess());

// The command-line help, for --help and for a wrong batch command.
QString usage();
} // namespace Batch
