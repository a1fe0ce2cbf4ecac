#pragma once

#include "model/catalogues.h"
#include "platform/refusal.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>

class PortRegistry;
class PortSearchPause;

// What a run needs of the session window's choices: the selected indices of the programmer, part
// and port menus, and the port table behind the port menu ("(Dynamic)" is its last item).
struct Selection
{
    int programmerIndex = -1;
    int partIndex = -1;
    int portIndex = -1;
    int portMenuCount = 0; // the port menu's items, "(Dynamic)" included
    QStringList portPaths; // device paths of the listed ports, parallel to the menu's first items
    // What the programmer and part menus hold after their built-in rows (presets, avrdude's own
    // catalogue), so that an index past those rows names its entry.
    AppendedRows programmerAppended;
    AppendedRows partAppended;
    // The programmer speed in bit/s as typed (or a preset's); empty for avrdude's default.
    QString speed;

    // The device path of the selected listed port; none for "(Dynamic)", no selection, or an
    // index past the menu (which a real menu cannot have).
    std::optional<QString> listedPort() const;
    // The same choices with path as the one listed and selected port (a port found for the run,
    // such as a bootloader's).
    Selection onlyPort(const QString &path) const;
};

namespace Arguments {

// The common head "-c" programmer "-p" part "-P" port, then "-b" speed when a speed is given, or
// the refusal. Checks in the order programmer, part, speed, port and reports only the first
// problem.
Refusable<QStringList> setupArguments(const Selection &selection,
                                      PortRegistry &registry,
                                      PortSearchPause &pause);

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
// "-B" "8.68", the switches, and the "-U" items of a program run from the session dictionary, or
// the refusal naming a fuse or lock field whose text is not one hexadecimal byte.
Refusable<QStringList> programArguments(const QVariantMap &dictionary);
// The dump folder with a leading "~" expanded; an empty folder means the home folder.
QString dumpFolder(const QVariantMap &dictionary);
QStringList dumpArguments(const QString &folder);
QStringList fuseReadArguments(const QString &memory, const QString &file);
// One run that reads each memory into the file fileFor(memory) gives.
QStringList allFusesReadArguments(const QStringList &memories,
                                  const std::function<QString(const QString &)> &fileFor);

} // namespace Arguments
