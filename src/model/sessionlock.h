#pragma once

#include <QString>

#include <optional>

class QLockFile;

// The lock that programs writing one session file's counters share ("<session file>.lock").
namespace SessionLock {

// Takes the lock, waiting up to `milliseconds` for another program that holds it. Nothing once
// taken; otherwise why not, as a sentence: another program holds it, or the lock file could not
// be made, with the system's reason (a full disk, a folder that may not be written).
std::optional<QString> take(QLockFile &lock, int milliseconds);

} // namespace SessionLock
