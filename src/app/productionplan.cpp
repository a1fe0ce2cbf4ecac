/*
 * Reads a session dictionary's production keys into a checked ProductionPlan, or a refusal naming
 * the first key at fault, and hands out serial numbers from the session file. PortRule turns the
 * port setting into any port, a USB vendor and product, or a glob, and tests ports against it.
 * SerialNumberPlan turns a number into width bytes and checks that its addresses fit its memory,
 * stay off the image's bytes and, in flash, stay off the bootloader's area.
 * SerialNumberStore::take holds a lock beside the session file, stores the successor of the next
 * number and only then returns that number. fromDictionary reads the width before start and step,
 * because their upper bound is largest() of that width.
 */
#include "productionplan.h"

#include "model/plistfile.h"
#include "model/sessionlock.h"
#include "model/sessionsettings.h"

#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>

#include <limits>

namespace {

// Exactly four hexadecimal digits in either case; the anchors make "02341" or "234" fail, so such
// text becomes a pattern instead.
bool isHexId(const QString &text)
{
    static const QRegularExpression id(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    return id.match(text).hasMatch();
}

// why continues a sentence that names the key, so callers write it as its ending, for example
// "must be 1 to 8 (bytes)."; the key goes in last so the refusal names the setting at fault.
Refusal keyRefusal(const QString &key, const QString &why)
{
    return Refusal{QStringLiteral("Invalid production setting."),
                   QStringLiteral("The session key \u201c%1\u201d %2").arg(key, why),
                   key};
}

// A whole number of the key, the fallback when absent; nothing when present and not a number in
// [least, most].
std::optional<std::uint64_t> numberOf(const QVariantMap &dictionary,
                                      const QString &key,
                                      std::uint64_t fallback,
                                      std::uint64_t least,
                                      std::uint64_t most)
{
    // An absent key gets the fallback without the range check, so each fallback passed in must
    // itself lie in [least, most].
    if (!dictionary.contains(key))
        return fallback;
    // Negatives are refused before the cast: -1 would become 2^64 − 1, which passes when most is
    // the largest 8-byte number.
    const std::optional<qint64> value = ProductionPlan::numberValue(dictionary, key);
    if (!value || *value < 0)
        return std::nullopt;
    const auto number = static_cast<std::uint64_t>(*value);
    if (number < least || number > most)
        return std::nullopt;
    return number;
}

// "0x7E00-0x7E03", or "0x10" for a single byte.
QString rangeText(const MemoryImage::Range &range)
{
    // end is exclusive, so the text shows end − 1: {0x7E00, 0x7E04} reads 0x7E00–0x7E03, with an
    // en dash between.
    const auto address = [](qint64 value) {
        return QStringLiteral("0x") + QString::number(value, 16).toUpper();
    };
    return range.end - range.begin == 1 ? address(range.begin)
                                        : address(range.begin) + u'\u2013' + address(range.end - 1);
}

// The name used in messages; memoryName gives the lower-case avrdude name instead.
QString memoryTitle(SerialNumberPlan::Memory memory)
{
    return memory == SerialNumberPlan::Memory::Flash ? QStringLiteral("flash")
                                                     : QStringLiteral("EEPROM");
}

} // namespace

// Blank text keeps Kind::Any. Only two colon-separated ids of four hex digits make UsbIds, kept
// lower-case; "2341:43" or "a:b:c" becomes a Pattern holding the whole trimmed text.
PortRule PortRule::fromText(const QString &text)
{
    const QString trimmed = text.trimmed();
    PortRule rule;
    if (trimmed.isEmpty())
        return rule;
    const QStringList ids = trimmed.split(u':');
    if (ids.size() == 2 && isHexId(ids.at(0)) && isHexId(ids.at(1))) {
        rule.kind = Kind::UsbIds;
        rule.vendorId = ids.at(0).toLower();
        rule.productId = ids.at(1).toLower();
        return rule;
    }
    rule.kind = Kind::Pattern;
    rule.pattern = trimmed;
    return rule;
}

bool PortRule::matches(const QString &name, const QString &path, const PortDetails &details) const
{
    switch (kind) {
    case Kind::Any:
        return true;
    case Kind::UsbIds:
        // Compared ignoring case, so the port's details may carry upper-case digits.
        return details.vendorId.compare(vendorId, Qt::CaseInsensitive) == 0
               && details.productId.compare(productId, Qt::CaseInsensitive) == 0;
    case Kind::Pattern: {
        // As a shell matches paths: '*' and '?' stay within one folder.
        const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
        // Either the short name or the full path may match, so "ttyACM*" and "/dev/ttyACM*" both
        // select /dev/ttyACM0.
        return glob.match(name).hasMatch() || glob.match(path).hasMatch();
    }
    }
    // Reached only for a value outside the three kinds.
    return false;
}

QString PortRule::describe() const
{
    switch (kind) {
    case Kind::Any:
        return QStringLiteral("every new port");
    case Kind::UsbIds:
        return QStringLiteral("new ports of USB device %1:%2").arg(vendorId, productId);
    case Kind::Pattern:
        return QStringLiteral("new ports matching %1").arg(pattern);
    }
    return {};
}

// Shifting a 64-bit 1 by 64 is undefined, hence the branch for width 8; width 2 gives (1 << 16) −
// 1 = 65535.
std::uint64_t SerialNumberPlan::largest() const
{
    return width >= 8 ? std::numeric_limits<std::uint64_t>::max()
                      : (std::uint64_t(1) << (8 * width)) - 1;
}

// Byte i is the number's i-th least significant byte, placed at i for little-endian or at width −
// 1 − i for big-endian: 0x0102 in 4 bytes gives 02 01 00 00 or 00 00 01 02. Bits above the width
// are dropped.
QByteArray SerialNumberPlan::bytes(std::uint64_t number) const
{
    QByteArray out(width, '\0');
    for (int i = 0; i < width; ++i) {
        const char byte = char((number >> (8 * i)) & 0xff);
        out[bigEndian ? width - 1 - i : i] = byte;
    }
    return out;
}

QString SerialNumberPlan::memoryName() const
{
    return memory == Memory::Flash ? QStringLiteral("flash") : QStringLiteral("eeprom");
}

std::optional<Refusal> SerialNumberPlan::fitsIn(qint64 memorySize, const QString &part) const
{
    // The sum is taken in qint64, so an address near 0xFFFFFF plus 8 cannot wrap. In a 1024-byte
    // EEPROM a 4-byte number at 1020 ends at 1024 and fits; at 1021 it is refused.
    if (memorySize < 0 || qint64(address) + width <= memorySize)
        return std::nullopt;
    return Refusal{QStringLiteral("The serial number does not fit."),
                   QStringLiteral("%1 bytes at address %2 go past the end of the %3's %4 (%5 "
                                  "bytes).")
                           .arg(width)
                           .arg(address)
                           .arg(part, memoryName())
                           .arg(memorySize),
                   ProductionKeys::serialAddress};
}

std::optional<Refusal> SerialNumberPlan::clearOfImage(const MemoryImage &image,
                                                      const QString &imagePath) const
{
    // Every run of the image that shares an address with the number is listed, not only the first,
    // so the message shows all the bytes in the way; the image is taken as being of the plan's
    // memory.
    const QList<MemoryImage::Range> taken = image.runsWithin(range());
    if (taken.isEmpty())
        return std::nullopt;
    QStringList runs;
    for (const MemoryImage::Range &run : taken)
        runs << rangeText(run);
    return Refusal{QStringLiteral("The serial number would overwrite the image."),
                   QStringLiteral("The serial number takes the %1 bytes %2, but \u201c%3\u201d "
                                  "writes %4: the board would get the number in place of the "
                                  "image's own bytes. Set \u201c%5\u201d to an address that the "
                                  "image leaves free.")
                           .arg(memoryTitle(memory),
                                rangeText(range()),
                                imagePath,
                                runs.join(QStringLiteral(", ")),
                                ProductionKeys::serialAddress),
                   ProductionKeys::serialAddress};
}

std::optional<Refusal> SerialNumberPlan::clearOfBootloader(qint64 memorySize,
                                                           qint64 reserved,
                                                           const QString &part,
                                                           const QString &programmer) const
{
    // Only a number in flash is checked, and nothing is checked when the flash size is unknown, no
    // area is reserved, or the area would be the whole flash.
    if (memory != Memory::Flash || memorySize < 0 || reserved <= 0 || reserved >= memorySize)
        return std::nullopt;
    const MemoryImage::Range area{memorySize - reserved, memorySize};
    // Both ranges are half-open, so they miss each other when one ends at or before the other's
    // start. With 32768 bytes of flash and 512 reserved the area is 0x7E00–0x7FFF: a 4-byte number
    // at 0x7DFC ends at 0x7E00 and passes, one at 0x7DFD is refused.
    if (range().end <= area.begin || range().begin >= area.end)
        return std::nullopt;
    return Refusal{QStringLiteral("The serial number would overwrite the bootloader."),
                   QStringLiteral("The serial number takes the flash bytes %1, within %2: the "
                                  "last %3 bytes of the %4's flash, which hold the bootloader of "
                                  "the common boards with the programmer \u201c%5\u201d. Set "
                                  "\u201c%6\u201d below 0x%7.")
                           .arg(rangeText(range()), rangeText(area))
                           .arg(reserved)
                           .arg(part,
                                programmer,
                                ProductionKeys::serialAddress,
                                QString::number(area.begin, 16).toUpper()),
                   ProductionKeys::serialAddress};
}

std::optional<qint64> ProductionPlan::numberValue(const QVariantMap &dictionary, const QString &key)
{
    return SessionSettings::integerOrHexValue(dictionary, key);
}

// The port rule is read always; the serial keys are read only when serial numbers are on, so
// invalid serial settings do not refuse a session that has them off.
Refusable<ProductionPlan> ProductionPlan::fromDictionary(const QVariantMap &dictionary)
{
    ProductionPlan plan;
    plan.ports = PortRule::fromText(
            SessionSettings::stringValue(dictionary, ProductionKeys::ports));
    if (!SessionSettings::boolValue(dictionary, ProductionKeys::serialNumber, false))
        return plan;

    SerialNumberPlan serial;
    const std::optional<std::uint64_t> width = numberOf(dictionary,
                                                        ProductionKeys::serialWidth,
                                                        4,
                                                        1,
                                                        8);
    if (!width)
        return keyRefusal(ProductionKeys::serialWidth, QStringLiteral("must be 1 to 8 (bytes)."));
    // The width is set before start and step are read, since their upper bound is largest() for
    // this width.
    serial.width = int(*width);
    const std::optional<std::uint64_t> start = numberOf(dictionary,
                                                        ProductionKeys::serialStart,
                                                        1,
                                                        0,
                                                        serial.largest());
    if (!start)
        return keyRefusal(ProductionKeys::serialStart,
                          QStringLiteral("must be a whole number that fits in %1 bytes.")
                                  .arg(serial.width));
    serial.start = *start;
    const std::optional<std::uint64_t> step = numberOf(dictionary,
                                                       ProductionKeys::serialStep,
                                                       1,
                                                       1,
                                                       serial.largest());
    if (!step)
        return keyRefusal(ProductionKeys::serialStep,
                          QStringLiteral("must be a whole number from 1 that fits in %1 bytes.")
                                  .arg(serial.width));
    serial.step = *step;
    // What the bench hands out next, when a board took one already.
    if (dictionary.contains(ProductionKeys::serialNext)) {
        const std::optional<qint64> next = numberValue(dictionary, ProductionKeys::serialNext);
        if (!next || *next < 0)
            return keyRefusal(ProductionKeys::serialNext,
                              QStringLiteral("must be a whole number."));
        // The largest qint64 is refused too: take stores it after the last number, to mark that
        // none is left.
        if (std::uint64_t(*next) > serial.largest() || *next == std::numeric_limits<qint64>::max())
            return keyRefusal(ProductionKeys::serialNext,
                              QStringLiteral("holds %1, which does not fit in %2 bytes: no serial "
                                             "number is left. Make the numbers wider, or reset "
                                             "the next number to the start value.")
                                      .arg(*next)
                                      .arg(serial.width));
    }

    // Absent or blank keeps the Eeprom default; case and surrounding spaces are ignored.
    const QString memory = SessionSettings::stringValue(dictionary, ProductionKeys::serialMemory)
                                   .trimmed()
                                   .toLower();
    if (memory == QLatin1String("flash"))
        serial.memory = SerialNumberPlan::Memory::Flash;
    else if (!memory.isEmpty() && memory != QLatin1String("eeprom"))
        return keyRefusal(ProductionKeys::serialMemory,
                          QStringLiteral("must be \u201ceeprom\u201d or \u201cflash\u201d."));
    const std::optional<std::uint64_t> address = numberOf(dictionary,
                                                          ProductionKeys::serialAddress,
                                                          0,
                                                          0,
                                                          0xffffff);
    if (!address)
        return keyRefusal(ProductionKeys::serialAddress,
                          QStringLiteral("must be a whole number from 0 to 16777215."));
    // The range check keeps the address within 24 bits, so the cast to 32 bits loses nothing.
    serial.address = std::uint32_t(*address);
    const QString order = SessionSettings::stringValue(dictionary, ProductionKeys::serialByteOrder)
                                  .trimmed()
                                  .toLower();
    if (order == QLatin1String("big"))
        serial.bigEndian = true;
    else if (!order.isEmpty() && order != QLatin1String("little"))
        return keyRefusal(ProductionKeys::serialByteOrder,
                          QStringLiteral("must be \u201clittle\u201d or \u201cbig\u201d."));
    // A number in flash is placed into the session's flash image, so a session naming no image is
    // refused here rather than at a run.
    if (serial.memory == SerialNumberPlan::Memory::Flash
        && SessionSettings::stringValue(dictionary, SessionKeys::hexPath).isEmpty())
        return keyRefusal(ProductionKeys::serialMemory,
                          QStringLiteral("says \u201cflash\u201d, but the session has no flash "
                                         "image to place the number in."));
    plan.serial = serial;
    return plan;
}

namespace SerialNumberStore {

// The file is read from disk rather than from a dictionary in memory, so a number another program
// took is seen; the lock is released when lock goes out of scope on each return.
Refusable<Taken> take(const QString &sessionFile, const SerialNumberPlan &plan)
{
    // One taker at a time, also across programs (a window and batch mode on one session).
    QLockFile lock(sessionFile + QStringLiteral(".lock"));
    if (const std::optional<QString> why = SessionLock::take(lock, takeLockMilliseconds))
        return Refusal{QStringLiteral("The serial number could not be taken."),
                       *why,
                       ProductionKeys::serialNext};
    QString error;
    std::optional<QVariantMap> file = PlistFile::read(sessionFile, &error);
    if (!file)
        return Refusal{QStringLiteral("The serial number could not be taken."),
                       QStringLiteral("The session file %1 cannot be read: %2")
                               .arg(sessionFile, error),
                       ProductionKeys::serialNext};
    // Without a stored next number the first board gets the plan's start.
    std::uint64_t next = plan.start;
    if (file->contains(ProductionKeys::serialNext)) {
        const std::optional<qint64> stored
                = ProductionPlan::numberValue(*file, ProductionKeys::serialNext);
        if (!stored || *stored < 0)
            return Refusal{QStringLiteral("The serial number could not be taken."),
                           QStringLiteral("The session key \u201c%1\u201d does not hold a whole "
                                          "number.")
                                   .arg(ProductionKeys::serialNext),
                           ProductionKeys::serialNext};
        next = std::uint64_t(*stored);
    }
    // The stored value is signed in the file: the next number must stay below 2^63.
    constexpr auto storable = std::uint64_t(std::numeric_limits<qint64>::max());
    // With width 1, step 10 and next 250, 250 is handed out and 260 stored, which the next take
    // refuses. When next + step would reach or pass the largest qint64, that value itself is
    // stored so the addition cannot overflow and the following take is refused.
    if (next > plan.largest() || next >= storable)
        return Refusal{QStringLiteral("No serial number is left."),
                       QStringLiteral("The next serial number, %1, does not fit in %2 bytes.")
                               .arg(next)
                               .arg(plan.width),
                       ProductionKeys::serialNext};
    // Past the last number the file keeps a value no board can take, so none is reused.
    const std::uint64_t after = next >= storable - plan.step ? storable : next + plan.step;
    (*file)[ProductionKeys::serialNext] = qint64(after);
    // The successor is written before the number is returned; when the write fails the number is
    // not handed out, so the file never lags behind a board.
    if (!PlistFile::write(sessionFile, *file, &error))
        return Refusal{QStringLiteral("The serial number could not be taken."),
                       QStringLiteral("The next number could not be stored in %1: %2")
                               .arg(sessionFile, error),
                       ProductionKeys::serialNext};
    return Taken{next, after};
}

} // namespace SerialNumberStore
