#pragma once

#include <QString>

// Batch mode: one operation on a session file's settings without a window. Console text and
// alerts go to standard error. Returns the process exit status: 2 after an alert, otherwise the
// tool's exit status.
namespace Batch {
inline constexpr int alertExitStatus = 2;
// The --batch part of --help.
QString usage();
int run(const QString &action, const QString &sessionFile, const QString &packagePath);
} // namespace Batch
