/*
 * Turns the image check's result into a Fit against a part's flash or EEPROM, then into the texts
 * shown for it. measure fills the Fit in a fixed order: first the part's name, memory size and any
 * bootloader area, then it stops at the first thing not known (an image problem, an unchecked
 * format, no part, no memory size), leaving the state Unknown with a reason. Only when everything
 * is known does it compare the image's end with the memory and the program space. usageLine and
 * description read that Fit back, with figures formatted through number so they read alike in any
 * language.
 */
#include "imagefit.h"

#include <QLocale>
#include <QStringList>

namespace ImageFit {

namespace {

QString memoryName(Memory memory)
{
    return memory == Memory::Flash ? QStringLiteral("flash") : QStringLiteral("EEPROM");
}

QString bytesText(qint64 count)
{
    // Only exactly 1 takes the singular, so 0 reads "0 bytes" and 1234 reads "1,234 bytes" through
    // number's grouping.
    return count == 1 ? QStringLiteral("1 byte") : number(count) + QStringLiteral(" bytes");
}

QString address(qint64 value)
{
    // Upper-case hex with no padding: 32767 gives "0x7FFF", 255 gives "0xFF".
    return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

// "the ATmega328P's", or "the part's" when avrdude gave no name.
QString partsOwn(const Fit &fit)
{
    return fit.partName.isEmpty() ? QStringLiteral("the part's")
                                  : QStringLiteral("the %1's").arg(fit.partName);
}

} // namespace

int Fit::percent() const
{
    // The check on available also keeps a zero-sized memory out of the division. For 12,346 bytes
    // of a 32,256-byte space: 1,234,600 / 32,256 is 38.27, so 38.
    const qint64 available = space();
    if (bytes < 0 || available <= 0)
        return -1;
    // Sizes are at most a few megabytes: no overflow.
    return int(bytes * 100 / available);
}

Fit measure(const ImageCheck::Result &image,
            Memory memory,
            const ToolCatalogue::Part *part,
            qint64 reserved)
{
    Fit fit;
    fit.memory = memory;
    if (part) {
        fit.partName = part->description;
        // The size may be negative when avrdude's configuration gives none; that case is caught
        // after the image is looked at, so the image's own problems are reported first.
        fit.memorySize = memory == Memory::Flash ? part->flashSize : part->eepromSize;
        // An area as large as the memory leaves no program: the table of bootloaders does not
        // describe this part.
        if (memory == Memory::Flash && reserved > 0 && reserved < fit.memorySize)
            fit.reserved = reserved;
    }
    if (const auto *problem = std::get_if<ImageCheck::Problem>(&image)) {
        fit.imageProblem = true;
        fit.reason = problem->line > 0
                             ? QStringLiteral("The image cannot be used: line %1: %2.")
                                       .arg(problem->line)
                                       .arg(problem->reason)
                             : QStringLiteral("The image cannot be used: %1.").arg(problem->reason);
        return fit;
    }
    const ImageCheck::Extent &extent = std::get<ImageCheck::Extent>(image);
    // bytes and end stay -1 here, so usageLine gives nothing and description shows only the
    // reason.
    if (!extent.checked) {
        fit.reason = QStringLiteral("The image is an ELF or S-record file, which avrdude reads "
                                    "itself: its size is not measured here.");
        return fit;
    }
    // Copied before the part is checked, so the usage line can still give the bytes when the
    // memory's size is not known.
    fit.bytes = extent.bytes;
    fit.end = extent.end;
    if (!part) {
        fit.reason = QStringLiteral("The part's %1 size is not known.").arg(memoryName(memory));
        return fit;
    }
    if (fit.memorySize < 0) {
        fit.reason = QStringLiteral("avrdude's configuration gives no %1 size for the %2.")
                             .arg(memoryName(memory), part->description);
        return fit;
    }
    // The end is compared, not the byte count, because gaps between records still place data high
    // up. With 32,768 bytes and 512 reserved (space 32,256): end 32,256 fits, 32,300 reaches into
    // the bootloader, 32,769 is too large. Without a reserved area space equals the memory, so
    // IntoBootloader never arises.
    if (fit.end > fit.memorySize)
        fit.state = State::TooLarge;
    else if (fit.end > fit.space())
        fit.state = State::IntoBootloader;
    else
        fit.state = State::Fits;
    return fit;
}

QString number(qint64 value)
{
    // One US English locale built once, so digit grouping is always a comma whatever the desktop's
    // language.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(value);
}

QString usageLine(const Fit &fit)
{
    if (fit.bytes < 0)
        return {};
    const QString image = fit.memory == Memory::Flash ? QStringLiteral("Image")
                                                      : QStringLiteral("EEPROM image");
    const QString used = QStringLiteral("%1 uses %2").arg(image, bytesText(fit.bytes));
    const qint64 space = fit.space();
    // space is negative only when the memory's size is not known.
    if (space < 0)
        return used
               + QStringLiteral("; the part's %1 size is not known").arg(memoryName(fit.memory));
    const QString whole = fit.memory == Memory::Flash ? QStringLiteral("program space")
                                                      : QStringLiteral("EEPROM");
    const int percent = fit.percent();
    // percent is -1 only when the space is zero, and then the share is left out.
    const QString share = percent >= 0 ? QStringLiteral(" (%1 %)").arg(percent) : QString();
    return used + share + QStringLiteral(" of %1 of %2").arg(bytesText(space), whole);
}

QString description(const Fit &fit)
{
    QStringList lines;
    const QString usage = usageLine(fit);
    if (!usage.isEmpty())
        lines << usage + u'.';
    // Why nothing more can be said comes first.
    if (fit.state == State::Unknown)
        lines << fit.reason;
    // An image whose records write nothing keeps end 0 and an unknown one -1; both give no
    // highest-address line. Otherwise the address is end less one, so end 0x8000 shows 0x7FFF.
    if (fit.end > 0)
        lines << QStringLiteral("Its highest address is %1.").arg(address(fit.end - 1));
    // reserved is only set for flash with a known part, so memorySize is valid here and space() is
    // where the area begins: 32,768 less 512 gives 0x7E00.
    if (fit.reserved > 0)
        lines << QStringLiteral("The bootloader holds the last %1 of %2 %3 of flash, from %4.")
                         .arg(bytesText(fit.reserved),
                              partsOwn(fit),
                              bytesText(fit.memorySize),
                              address(fit.space()));
    else if (fit.memorySize >= 0)
        lines << QStringLiteral("%1 has %2 of %3.")
                         .arg(fit.partName.isEmpty() ? QStringLiteral("The part")
                                                     : QStringLiteral("The ") + fit.partName,
                              bytesText(fit.memorySize),
                              memoryName(fit.memory));
    // Unknown adds nothing here because its reason was already added above.
    switch (fit.state) {
    case State::Fits:
        lines << QStringLiteral("It fits.");
        break;
    case State::IntoBootloader:
        lines << QStringLiteral("It reaches into the bootloader's area: a run asks before it "
                                "goes ahead.");
        break;
    case State::TooLarge:
        lines << QStringLiteral("It does not fit: it reaches past the end of %1 %2, and a run "
                                "is refused.")
                         .arg(partsOwn(fit), memoryName(fit.memory));
        break;
    case State::Unknown:
        break;
    }
    // Lines are joined without a trailing newline.
    return lines.join(u'\n');
}

} // namespace ImageFit
