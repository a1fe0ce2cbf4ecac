#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What avrdude's configuration says of its programmers and parts, as "avrdude -c '*/S'" and
// "avrdude -p PART/S" print it (avrdude 7 and 8 alike): how a programmer connects, the USB ids it
// answers to, the interfaces it programs, whether its bit clock can be set; a part's interfaces,
// signature and memories with their names. Read on demand, never on the start-up path.

// How a programmer reaches the computer.
enum class ProgrammerConnection { Serial, Usb, Other };

struct ProgrammerDescription
{
    QStringList ids; // "avrispmkII", "avrisp2": every name avrdude takes for it
    QString description;
    QString type;      // avrdude's driver: "arduino", "usbasp", "jtagice3_updi", ...
    QStringList modes; // interfaces as avrdude's listings name them: "ISP", "UPDI", ...
    ProgrammerConnection connection = ProgrammerConnection::Other;
    QList<quint16> usbVendorIds;
    QList<quint16> usbProductIds;
    // Whether "-B" means something to it: avrdude 8 says so ("HAS_BITCLOCK_ADJ"); avrdude 7 does
    // not, and then the programmer's driver tells.
    bool adjustableBitClock = false;

    bool takes(const QString &mode) const { return modes.contains(mode); }
};

struct MemoryDescription
{
    QString name;        // "flash", "eeprom", "lfuse", "fuse5", "lock"
    QStringList aliases; // other names avrdude takes for it: "syscfg0" for "fuse5"
    qint64 size = -1;
    std::optional<int> initialValue; // a fuse's factory value, where the configuration gives it
};

struct PartDescription
{
    QString id;
    QString description;
    QStringList modes;
    QByteArray signature; // three bytes, or empty
    QList<MemoryDescription> memories;

    const MemoryDescription *memory(const QString &nameOrAlias) const;
    // The single-byte fuse memories ("lfuse", "hfuse", "efuse"; "fuse0" … "fuse10"; "fuse"),
    // in the configuration's order; the multi-byte "fuses" memory is not one of them.
    QList<const MemoryDescription *> fuses() const;
};

namespace ToolDescriptions {

// The programmer and part entries of configuration text; what cannot be read is left out.
QList<ProgrammerDescription> parseProgrammers(const QByteArray &text);
QList<PartDescription> parseParts(const QByteArray &text);
// The description of a programmer id in a list, or nullptr.
const ProgrammerDescription *programmer(const QList<ProgrammerDescription> &programmers,
                                        const QString &id);

} // namespace ToolDescriptions
