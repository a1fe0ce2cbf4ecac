/*
 * Checks a program run's settings before the board is touched and collects the result in an
 * Outcome: at most one refusal, warnings the user must confirm, usage lines for the console and
 * the fuse guard's findings. beforeUpload runs the checks in a fixed order: argument texts, bit
 * clock, reach, fuse and lock fields under a serial bootloader, each image's readability and fit,
 * then the fuse guard. Every refusal before the fuse guard returns the outcome at once, so later
 * checks never run. measure joins ImageFit with the reserved bootloader area from bootloaderBytes,
 * and imageFit exposes that same measurement. bootloaderFuseNote separately explains a fuse read
 * of 0 through the "arduino" programmer.
 */
#include "runchecks.h"

#include "model/sessionsettings.h"
#include "tool/arguments.h"
#include "tool/imagecheck.h"

namespace RunChecks {

namespace {

// Appended to every refusal text built here, after the reason's closing period.
const QString nothingSent = QStringLiteral("\n\nNothing was sent to the board.");

// One row of the bootloader table: the programmer matches exactly, the part case-insensitively,
// and a speed of 0 matches any speed or none.
struct BootloaderSize
{
    const char *programmer;
    const char *part;
    int speed; // 0: any speed
    int bytes;
};

// The stock bootloaders: Optiboot on the Uno (115200), ATmegaBOOT on the older Nano, Pro Mini and
// Diecimila (57600, also on the ATmega168), the Mega 2560's stk500v2 bootloader and Caterina on
// the Leonardo and Micro.
constexpr BootloaderSize bootloaderSizes[] = {
        {"arduino", "m328p", 57600, 2048},
        {"arduino", "m328p", 0, 512},
        {"arduino", "m328", 0, 512},
        {"arduino", "m168", 0, 2048},
        {"arduino", "m168p", 0, 2048},
        {"wiring", "m2560", 0, 8192},
        {"wiring", "m1280", 0, 8192},
        {"avr109", "m32u4", 0, 4096},
};

// key refers to a SessionKeys string rather than holding a copy of it.
struct ImageItem
{
    const QString &key;
    ImageFit::Memory memory;
    const char *memoryName; // for the alert
};

// The image against the board's part, with the bootloader's area at the top of its flash.
ImageFit::Fit measure(const ImageCheck::Result &image,
                      ImageFit::Memory memory,
                      const Board &board,
                      const ToolCatalogue *catalogue)
{
    // With no catalogue or no part chosen, part stays null and ImageFit::measure gets no sizes to
    // compare against.
    const ToolCatalogue::Part *part = catalogue && !board.part.isEmpty()
                                              ? catalogue->part(board.part)
                                              : nullptr;
    // Only flash loses space to a bootloader; an EEPROM image is always measured with nothing
    // reserved.
    const qint64 reserved = memory == ImageFit::Memory::Flash ? bootloaderBytes(board) : 0;
    ImageFit::Fit fit = ImageFit::measure(image, memory, part, reserved);
    // A known part, or a negative byte count, returns ImageFit's result unchanged. When the
    // catalogue is null and a part is chosen, none of the branches below match and the fit keeps
    // whatever reason ImageFit gave it.
    if (part || fit.bytes < 0)
        return fit;
    // Why the part's size is not known, in the words of what the user can do about it.
    if (board.part.isEmpty())
        fit.reason = QStringLiteral("No part is chosen: choose one to see how the image fits.");
    else if (catalogue && !catalogue->problem.isEmpty())
        fit.reason = QStringLiteral("The part's sizes are not known: avrdude's list of parts "
                                    "could not be read (%1).")
                             .arg(catalogue->problem);
    else if (catalogue)
        fit.reason = QStringLiteral("The part's sizes are not known: avrdude does not describe "
                                    "the part \u201c%1\u201d.")
                             .arg(board.part);
    return fit;
}

} // namespace

bool isSerialBootloader(const QString &programmer)
{
    // Built once, on the first call; the match is exact and case-sensitive.
    static const QStringList bootloaders{QStringLiteral("arduino"),
                                         QStringLiteral("avr109"),
                                         QStringLiteral("wiring"),
                                         QStringLiteral("urclock")};
    return bootloaders.contains(programmer);
}

int bootloaderBytes(const Board &board)
{
    // Rows are tried in table order and the first match wins, so the 57600 m328p row must stay
    // above the any-speed m328p row. Example: arduino, m328p at 57600 gives 2048; at 115200, or
    // with no speed, it gives 512.
    for (const BootloaderSize &size : bootloaderSizes) {
        if (board.programmer != QLatin1String(size.programmer)
            || board.part.compare(QLatin1String(size.part), Qt::CaseInsensitive) != 0)
            continue;
        const std::optional<int> speed = board.speedValue();
        // A board with no speed value matches only rows whose speed is 0.
        if (size.speed == 0 || (speed && *speed == size.speed))
            return size.bytes;
    }
    // No matching row: nothing is reserved, so the image may use the whole flash.
    return 0;
}

Refusal imageRefusal(const QString &memoryName,
                     const QString &field,
                     const QString &path,
                     int line,
                     const QString &reason)
{
    const QString where = line > 0 ? QStringLiteral("\u201c%1\u201d, line %2").arg(path).arg(line)
                                   : QStringLiteral("\u201c%1\u201d").arg(path);
    return Refusal{QStringLiteral("The %1 cannot be used.").arg(memoryName),
                   where + QStringLiteral(": ") + reason + u'.' + nothingSent,
                   field};
}

Outcome beforeUpload(const QVariantMap &dictionary,
                     const Board &board,
                     const ToolCatalogue *catalogue,
                     const FuseGuard::CurrentValues &current)
{
    // Starts with no refusal and empty lists; each check below only adds to it.
    Outcome outcome;
    // Texts that are no byte, and "-" for an image, have their own refusals, which come first.
    const Refusable<QStringList> items = Arguments::programArguments(dictionary);
    // The argument refusals come first, so their more specific messages win over every later
    // check.
    if (const Refusal *refusal = items.refusal()) {
        outcome.refusal = *refusal;
        return outcome;
    }
    const Refusable<QStringList> bitClock = Arguments::bitClockArguments(board);
    if (const Refusal *refusal = bitClock.refusal()) {
        outcome.refusal = *refusal;
        return outcome;
    }
    if (std::optional<Refusal> refusal = Arguments::reachRefusal(board)) {
        outcome.refusal = std::move(refusal);
        return outcome;
    }
    // A run that only verifies writes nothing, so a bootloader's limits do not matter.
    const bool verifyOnly = SessionSettings::boolValue(dictionary, SessionKeys::verifyOnly, false);
    // A verify-only run counts as having no bootloader, so neither the fuse refusal nor the EEPROM
    // warning applies to it.
    const bool bootloader = isSerialBootloader(board.programmer) && !verifyOnly;

    // A bootloader cannot write fuses or lock bits; avrdude would report a write it never made.
    if (bootloader) {
        // When several fields are filled, the first one in this order is the one the refusal names
        // and points to.
        const std::pair<const QString &, const char *> bytes[] = {
                {SessionKeys::fuse, "Fuse"},
                {SessionKeys::eFuse, "Extended Fuse"},
                {SessionKeys::hFuse, "High Fuse"},
                {SessionKeys::lFuse, "Low Fuse"},
                {SessionKeys::lock, "Lock"},
        };
        for (const auto &[key, name] : bytes) {
            // A field holding only spaces counts as empty.
            if (SessionSettings::stringValue(dictionary, key).trimmed().isEmpty())
                continue;
            outcome.refusal = Refusal{
                    QStringLiteral("Fuses and lock bits cannot be written through a bootloader."),
                    QStringLiteral("The %1 field is filled in, but the programmer \u201c%2\u201d "
                                   "is a serial bootloader, which can write flash only. Empty "
                                   "the fuse and lock fields, or write them with an ISP "
                                   "programmer (for example Arduino as ISP or a USBasp).")
                                    .arg(QString::fromLatin1(name), board.programmer)
                            + nothingSent,
                    key};
            return outcome;
        }
    }

    const ImageItem images[] = {
            {SessionKeys::hexPath, ImageFit::Memory::Flash, "flash image"},
            {SessionKeys::eepromPath, ImageFit::Memory::Eeprom, "EEPROM image"},
    };
    for (const ImageItem &image : images) {
        const QString path = SessionSettings::stringValue(dictionary, image.key);
        // An empty path means that memory has no image for this run.
        if (path.isEmpty())
            continue;
        const QString memoryName = QString::fromLatin1(image.memoryName);
        const ImageCheck::Result result = ImageCheck::inspectFile(path);
        // A file that cannot be read as an image is refused with the problem's own line number.
        if (const auto *problem = std::get_if<ImageCheck::Problem>(&result)) {
            outcome.refusal = imageRefusal(memoryName,
                                           image.key,
                                           path,
                                           problem->line,
                                           problem->reason);
            return outcome;
        }
        const bool flash = image.memory == ImageFit::Memory::Flash;
        const ImageFit::Fit fit = measure(result, image.memory, board, catalogue);
        // The alert gives the last address used, end minus 1, in upper-case hex: an end of 32769
        // prints as 0x8000.
        if (fit.state == ImageFit::State::TooLarge) {
            outcome.refusal = imageRefusal(
                    memoryName,
                    image.key,
                    path,
                    0,
                    QStringLiteral("the image reaches address 0x%1, past the end of the %2's "
                                   "%3 (%4 bytes)")
                            .arg(QString::number(fit.end - 1, 16).toUpper(),
                                 fit.partName,
                                 flash ? QStringLiteral("flash") : QStringLiteral("EEPROM"))
                            .arg(fit.memorySize));
            return outcome;
        }
        const QString usage = ImageFit::usageLine(fit);
        // An empty usage line, which ImageFit may return, is not added to the console output.
        if (!usage.isEmpty())
            outcome.usage.append(usage);
        // Reaching into the bootloader's area only warns, with a button to go ahead; the text
        // names fit.space() as the start of that area.
        if (!verifyOnly && fit.state == ImageFit::State::IntoBootloader) {
            outcome.warnings.append(
                    {Refusal{QStringLiteral("The flash image reaches into the bootloader."),
                             QStringLiteral("\u201c%1\u201d reaches address 0x%2, but the last "
                                            "%3 bytes of the %4's flash (from 0x%5) hold the "
                                            "bootloader of the common boards with the "
                                            "programmer \u201c%6\u201d. The bootloader cannot "
                                            "overwrite itself: the run fails or leaves a sketch "
                                            "cut short, and a damaged bootloader needs an ISP "
                                            "programmer to restore.")
                                     .arg(path, QString::number(fit.end - 1, 16).toUpper())
                                     .arg(fit.reserved)
                                     .arg(fit.partName,
                                          QString::number(fit.space(), 16).toUpper(),
                                          board.programmer),
                             image.key},
                     QStringLiteral("Program Anyway")});
        }
        // An EEPROM image under a serial bootloader is a warning, not a refusal. A run can gather
        // it together with the flash image's warning.
        if (!flash && bootloader) {
            outcome.warnings.append(
                    {Refusal{QStringLiteral("Write the EEPROM through a bootloader?"),
                             QStringLiteral("The programmer \u201c%1\u201d is a serial "
                                            "bootloader. Many bootloaders cannot write EEPROM: "
                                            "the stock bootloader of the Arduino Uno has no "
                                            "EEPROM write, and the EEPROM data may land in "
                                            "flash and destroy the sketch. Write the EEPROM "
                                            "only when you know that this board's bootloader "
                                            "can.")
                                     .arg(board.programmer),
                             image.key},
                     QStringLiteral("Write EEPROM")});
        }
    }
    // A run that only verifies writes no fuse, so the guard has nothing to look at.
    if (!verifyOnly && !board.part.isEmpty()) {
        // Runs last and sets the refusal without returning early, so warnings and usage gathered
        // above stay in the outcome alongside it.
        outcome.fuses = FuseGuard::check(board.part, dictionary, current);
        if (std::optional<Refusal> refusal = outcome.fuses.refusal())
            outcome.refusal = std::move(refusal);
    }
    return outcome;
}

ImageFit::Fit imageFit(const QString &path,
                       ImageFit::Memory memory,
                       const Board &board,
                       const ToolCatalogue *catalogue)
{
    // The same path through measure as in beforeUpload, so a fit shown elsewhere agrees with the
    // check before the run.
    return measure(ImageCheck::inspectFile(path), memory, board, catalogue);
}

// Only a value of 0 read through "arduino" gets the note; every other programmer or value gets an
// empty string.
QString bootloaderFuseNote(const QString &programmer, const QString &displayName, unsigned value)
{
    // The stock Uno bootloader answers every universal command, fuse reads included, with 0.
    if (value != 0 || programmer != QLatin1String("arduino"))
        return {};
    // The note begins with a newline and ends with two, so it can be inserted between other
    // console lines as it is.
    return QStringLiteral("\nThe %1 read as 0x00 is the bootloader's answer, not the chip's "
                          "fuse: the bootloader of \u201c%2\u201d answers 0 to every fuse "
                          "query. Read the real value with an ISP programmer (for example "
                          "Arduino as ISP or a USBasp).\n\n")
            .arg(displayName, programmer);
}

} // namespace RunChecks
