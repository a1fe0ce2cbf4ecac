#pragma once

#include <QString>

#include <chrono>

// The application's user-default keys, in one place so that no two rooms spell a key differently.
namespace AppSettings {
inline const QString recentFiles = QStringLiteral("AVR Recent Files");
inline const QString extraSerialPorts = QStringLiteral("Extra Serial Ports");
// Misspelt as it has always been stored; correcting it would forget every user's package.
inline const QString developmentPackage = QStringLiteral("Developement Package");
} // namespace AppSettings

// Timings the program waits by; tests and benchmarks read them from here too.
namespace Timings {
// From launch until the untitled session opens, so that the desktop's open requests come first.
inline constexpr int startupDelayMilliseconds = 750;
// The bootloader port search: a pause between polls, and how many polls before it gives up.
inline constexpr int portSearchPauseMilliseconds = 80;
inline constexpr int portSearchPollLimit = 100;
// The runner: how long a run may last on the monotonic clock before the tool is stopped, and how
// long each read of the drain after the tool's exit waits for more output.
inline constexpr auto runnerTimeLimit = std::chrono::milliseconds(150000);
inline constexpr int runnerDrainWaitMilliseconds = 1;
// After a stop signal, how often the window program looks whether the ended runs have finished.
inline constexpr int signalExitCheckMilliseconds = 10;
} // namespace Timings

// Texts that the session window and batch mode must write identically, since both build the same
// command lines from the same session files.
namespace Literals {
// The last item of the port menu: wait for the bootloader's new port.
inline const QString dynamicPort = QStringLiteral("(Dynamic)");
// The tool inside the development package.
inline const QString toolSuffix = QStringLiteral("/bin/avrdude");
// The bit clock every write and fuse read runs at.
inline const QString bitClockOption = QStringLiteral("-B");
inline const QString bitClockPeriod = QStringLiteral("8.68");
// The files of a memory dump, in the session's dump folder.
inline const QString flashDumpName = QStringLiteral("avrFlashFile.hex");
inline const QString eepromDumpName = QStringLiteral("avrEepromFile.hex");
} // namespace Literals
