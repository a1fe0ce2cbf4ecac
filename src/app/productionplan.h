#pragma once

#include "app/productionimage.h"
#include "model/sessionsettings.h"
#include "platform/refusal.h"
#include "serial/portdetails.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

// The session keys of the production bench. Each is absent while it has its default, so a session
// file written before them opens unchanged, and serial numbers stay off.
namespace ProductionKeys {
// Which new ports are programmed: empty (or absent) for every new port, "VVVV:PPPP" for a USB
// vendor and product, anything else a glob matched against the port's name and its path.
inline const QString ports = QStringLiteral("Production Ports");
inline const QString serialNumber = QStringLiteral("Serial Number");
inline const QString serialStart = QStringLiteral("Serial Number Start");
// The next number to hand out; absent until the first board took one (then the start value).
inline const QString &serialNext = SessionKeys::serialNumberNext;
inline const QString serialStep = QStringLiteral("Serial Number Step");
inline const QString serialWidth = QStringLiteral("Serial Number Width");
// "eeprom" (the default) or "flash".
inline const QString serialMemory = QStringLiteral("Serial Number Memory");
inline const QString serialAddress = QStringLiteral("Serial Number Address");
// "little" (the default: least significant byte first) or "big".
inline const QString serialByteOrder = QStringLiteral("Serial Number Byte Order");
} // namespace ProductionKeys

// Which new ports the bench programs.
struct PortRule
{
    enum class Kind { Any, UsbIds, Pattern };
    Kind kind = Kind::Any;
    QString vendorId;  // four lower-case hexadecimal digits (UsbIds)
    QString productId; // likewise
    QString pattern;   // a glob (Pattern)

    static PortRule fromText(const QString &text);
    // The port counts: by its name or path for a pattern, by the device's USB ids for UsbIds.
    bool matches(const QString &name, const QString &path, const PortDetails &details) const;
    QString describe() const;
};

// Where and how each board's serial number is written.
struct SerialNumberPlan
{
    enum class Memory { Eeprom, Flash };
    std::uint64_t start = 1;
    std::uint64_t step = 1;
    int width = 4; // bytes, 1 to 8
    Memory memory = Memory::Eeprom;
    std::uint32_t address = 0;
    bool bigEndian = false;

    // The largest number that fits in width bytes.
    std::uint64_t largest() const;
    // The number as it is written into the chip: width bytes in the plan's byte order.
    QByteArray bytes(std::uint64_t number) const;
    // The avrdude memory name.
    QString memoryName() const;
    // Refused when the number would go past the end of its memory of memorySize bytes (a
    // negative size: not known, nothing to check); part names the part in the refusal.
    std::optional<Refusal> fitsIn(qint64 memorySize, const QString &part) const;
    // The addresses the number takes.
    MemoryImage::Range range() const { return {address, qint64(address) + width}; }
    // Refused when the number would take an address that the session's image of its memory (read
    // from imagePath) writes: the board would get one of the two, not both.
    std::optional<Refusal> clearOfImage(const MemoryImage &image, const QString &imagePath) const;
    // Refused when a number in flash lies in the bootloader's area: the last `reserved` bytes of
    // the part's flash of memorySize bytes (nothing to check when either is not known or the
    // area is the whole flash). part and programmer name them in the refusal.
    std::optional<Refusal> clearOfBootloader(qint64 memorySize,
                                             qint64 reserved,
                                             const QString &part,
                                             const QString &programmer) const;
};

// A session's production settings, checked.
struct ProductionPlan
{
    PortRule ports;
    std::optional<SerialNumberPlan> serial;

    // The plan of the session's dictionary, or the refusal naming the key at fault. A stored
    // next serial number that no longer fits in the width is refused here too.
    static Refusable<ProductionPlan> fromDictionary(const QVariantMap &dictionary);
    // A whole number of a production key: an integer, or text in decimal or in hexadecimal after
    // "0x". Nothing when the key is absent or holds no such number.
    static std::optional<qint64> numberValue(const QVariantMap &dictionary, const QString &key);
};

// The serial numbers of a session file: each one is taken by writing the next into the file
// first, so that a number is never handed out twice, even when the program dies right after.
namespace SerialNumberStore {
// How long a take waits for another program's take (beside the file, "<file>.lock").
inline constexpr int takeLockMilliseconds = 5000;
struct Taken
{
    std::uint64_t number; // handed out now
    std::uint64_t next;   // what the file holds from now on
};
// The number handed out now; the file then holds the next one. Refused (the file unchanged when
// it could be read) when the file cannot be read or written or no number is left.
Refusable<Taken> take(const QString &sessionFile, const SerialNumberPlan &plan);
} // namespace SerialNumberStore
