#pragma once

#include "platform/constants.h"
#include "tool/tooldescriptions.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class ToolCatalogue;

// The serial port a run goes to, as the port menu offers it: one of the listed ports, or
// "(Dynamic)" (its last item: the new port that appears once the board is reset).
struct SerialPortChoice
{
    int index = -1;
    int menuCount = 0; // the port menu's items, "(Dynamic)" included
    QStringList paths; // device paths of the listed ports, parallel to the menu's first items

    // The device path of the chosen listed port; none for "(Dynamic)", no choice, or an index
    // past the menu (which a real menu cannot have).
    std::optional<QString> listedPort() const;
    bool isDynamic() const { return index >= 0 && index == menuCount - 1; }
    // Exactly the port at path (a port found for the run, such as a bootloader's).
    static SerialPortChoice only(const QString &path);
};

// What a run is: the session's choices resolved once, by avrdude's ids, whichever front end made
// it (the session window, batch mode, the production bench). Every check before a run and every
// run takes a Board; none looks at a menu.
struct Board
{
    QString programmer; // avrdude's id ("arduino", "usbasp"); empty when none is chosen
    QString part;       // avrdude's id ("m328p"); empty when none is chosen
    // The programmer speed in bit/s as typed (or a preset's); empty for avrdude's default.
    QString speed;
    SerialPortChoice port;

    // What avrdude's own description adds; filled by describe(), empty while not known.
    QString programmerName; // "USBasp ISP and TPI programmer"
    QString partName;       // "ATmega328P"
    ProgrammerConnection connection = ProgrammerConnection::Serial;
    QList<quint16> usbVendorIds;
    QList<quint16> usbProductIds;
    QStringList programmerModes; // "ISP", "UPDI", ...: empty when not known
    QStringList partModes;
    // The USB serial number of the one programmer chosen among several plugged in; empty: any.
    QString usbSerial;
    // The "-B" value of the runs that write or read fuses; empty: no "-B" at all. The
    // customary 8.68 until describe() finds that the programmer takes none or the session gives
    // another.
    QString bitClock = Literals::bitClockPeriod;

    // The board of these ids and speed, nothing else chosen or known.
    static Board of(const QString &programmer, const QString &part, const QString &speed = {});

    bool usesUsb() const { return connection == ProgrammerConnection::Usb; }
    std::optional<int> speedValue() const;
    // The same board on exactly the port at path.
    Board onlyPort(const QString &path) const;
    // The programmer and the part as the user knows them, for messages.
    QString programmerLabel() const;
    QString partLabel() const;
};

namespace Boards {

// The bit clock writes and fuse reads have always used, where a programmer takes one.
QString defaultBitClock();
// A bit clock text as avrdude takes it: a period in microseconds above 0 (blanks around it
// allowed), at most maxBitClock; nothing when it is not one.
inline constexpr double maxBitClock = 1e6;
std::optional<double> parseBitClock(const QString &text);

// Completes a board from what the catalogue says of its programmer and part (catalogue may be
// null or empty: the programmer is then taken as a serial one, as it always was) and the
// session's own choices for them (bit clock, USB serial number).
void describe(Board &board, const ToolCatalogue *catalogue, const QVariantMap &dictionary);

// avrdude's id of the programmer or part a session names by its title (a built-in row's, a
// preset's, or an entry of avrdude's list, which catalogue may hold) or, for an entry of avrdude's
// list, by the identifier it keeps beside the title; empty when none has it. presetSpeed is set to
// a preset's speed (0 for anything else).
QString programmerIdentifier(const QVariantMap &dictionary,
                             const ToolCatalogue *catalogue,
                             int *presetSpeed = nullptr);
QString partIdentifier(const QVariantMap &dictionary, const ToolCatalogue *catalogue);
// The session resolved into a board on the given ports (batch mode and the production bench;
// the session window reads its menus instead), described from the catalogue.
Board fromSession(const QVariantMap &dictionary,
                  const ToolCatalogue *catalogue,
                  const SerialPortChoice &port);

// Whether the programmer takes a bit clock: as its description says, else every programmer that
// is not a serial bootloader.
bool takesBitClock(const QString &programmer, const ProgrammerDescription *description);

} // namespace Boards
