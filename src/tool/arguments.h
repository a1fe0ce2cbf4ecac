#pragma once

#include "platform/refusal.h"
#include "serial/usbdevices.h"
#include "tool/board.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

class PortRegistry;
class PortSearchPause;

namespace Arguments {

// The USB devices plugged in now (read when a run needs them).
using UsbDeviceSource = std::function<QList<UsbDevice>()>;

// The common head "-c" programmer "-p" part "-P" port, then "-b" speed when a speed is given, or
// the refusal. Checks in the order programmer, part, the programmer's reach of the part, speed,
// port and reports only the first problem. A programmer that connects over USB gets "-P usb" (or
// "usb:SERIAL"), found among the plugged devices, instead of a serial port.
Refusable<QStringList> setupArguments(const Board &board,
                                      PortRegistry &registry,
                                      PortSearchPause &pause,
                                      const UsbDeviceSource &usbDevices);
// The refusal of a programmer that cannot program the part's interfaces (both known), or nothing.
std::optional<Refusal> reachRefusal(const Board &board);
// "usb" or "usb:SERIAL" for the board's USB programmer among the plugged devices, or the refusal
// that says none (or not the chosen one) is plugged in, or that several are and one must be chosen.
Refusable<QString> usbPort(const Board &board, const QList<UsbDevice> &plugged);
// "-B" and the board's bit clock, or nothing when the board's programmer takes none; the refusal
// of a typed bit clock that is no period.
Refusable<QStringList> bitClockArguments(const Board &board);

// The speed text as bit/s: a whole number from 1 to maxSpeed, blanks around it allowed.
inline constexpr int maxSpeed = 10'000'000;
std::optional<int> parseSpeed(const QString &text);
// The speed a run uses: the typed text when it holds anything, else a preset's speed (0: none).
QString runSpeed(const QString &typed, int presetSpeed);
// The value that follows an option in an argument list ("-c" gives the programmer), or empty.
QString optionValue(const QStringList &arguments, const QString &option);

// A "%x" scan of the text, low 8 bits (0 when no number can be read).
std::uint8_t hex(const QString &text);
// A fuse or lock text that is exactly one byte in hexadecimal (blanks around it and a 0x or 0X
// prefix allowed), or nothing.
std::optional<std::uint8_t> parseByte(const QString &text);

// The everyday switches ("-e", "-V", "-v" repeated) that the session's keys turn on, or the refusal
// of a combination that contradicts itself; program is false for a dump, which takes only "-v".
inline constexpr int maxVerbosity = 4;
Refusable<QStringList> switchArguments(const QVariantMap &dictionary, bool program);
// The switches and the "-U" items of a program run from the session dictionary, or the refusal
// naming a fuse or lock field whose text is not one hexadecimal byte.
Refusable<QStringList> programArguments(const QVariantMap &dictionary);
// The dump folder with a leading "~" expanded; an empty folder means the home folder.
QString dumpFolder(const QVariantMap &dictionary);
QStringList dumpArguments(const QString &folder);
// A fuse read ("-n -v", then the bit clock given, then the "-U" item).
QStringList fuseReadArguments(const QString &memory,
                              const QString &file,
                              const QStringList &bitClock);
// One run that reads each memory into the file fileFor(memory) gives.
QStringList allFusesReadArguments(const QStringList &memories,
                                  const QStringList &bitClock,
                                  const std::function<QString(const QString &)> &fileFor);

} // namespace Arguments
