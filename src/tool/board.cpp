/*
 * Resolves the session's programmer and part titles into the identifiers avrdude takes, and fills
 * a Board with everything a run needs. fromSession calls programmerIdentifier and partIdentifier,
 * which search the built-in catalogue rows first and, when a ToolCatalogue is given, the tool's
 * own listed entries after that. describe then copies the catalogue's names, connection, USB ids
 * and interfaces, and settles the USB serial and the bit clock. The Board methods give labels for
 * alerts, and copies that hold a single port.
 */
#include "board.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "tool/arguments.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <cmath>

// The last menu item is "(Dynamic)", so only an index below menuCount - 1 with a non-empty path
// names a listed port. With only(path), index 0 in a menu of 2 gives path.
std::optional<QString> SerialPortChoice::listedPort() const
{
    const int dynamicIndex = menuCount - 1;
    if (index >= 0 && index < dynamicIndex && index < paths.size() && !paths.at(index).isEmpty())
        return paths.at(index);
    return std::nullopt;
}

SerialPortChoice SerialPortChoice::only(const QString &path)
{
    SerialPortChoice choice;
    choice.index = 0;
    choice.menuCount = 2; // the port and "(Dynamic)"
    choice.paths = {path};
    return choice;
}

Board Board::of(const QString &programmer, const QString &part, const QString &speed)
{
    Board board;
    board.programmer = programmer;
    board.part = part;
    board.speed = speed;
    return board;
}

std::optional<int> Board::speedValue() const
{
    return Arguments::parseSpeed(speed);
}

// A copy of the board whose port menu holds just this path; the original board is left untouched.
Board Board::onlyPort(const QString &path) const
{
    Board board = *this;
    board.port = SerialPortChoice::only(path);
    return board;
}

// With no catalogue name, the identifier stands alone in quotes; otherwise the name follows it in
// brackets, as in “x” (Name).
QString Board::programmerLabel() const
{
    if (programmerName.isEmpty())
        return QStringLiteral("\u201c%1\u201d").arg(programmer);
    return QStringLiteral("\u201c%1\u201d (%2)").arg(programmer, programmerName);
}

QString Board::partLabel() const
{
    if (!partName.isEmpty())
        return partName;
    // A built-in row's title, when the catalogue has not described the part.
    for (const CatalogueRow &row : Catalogues::part()) {
        // Rows with a null identifier, or a null or empty title, are skipped. When no row matches,
        // the identifier itself is the label.
        if (row.identifier && row.title && *row.title && part == QLatin1String(row.identifier))
            return QString::fromLatin1(row.title);
    }
    return part;
}

namespace Boards {

QString defaultBitClock()
{
    return Literals::bitClockPeriod;
}

std::optional<double> parseBitClock(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 16)
        return std::nullopt;
    for (const QChar c : trimmed) {
        if ((c < u'0' || c > u'9') && c != u'.')
            return std::nullopt;
    }
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value <= 0 || value > maxBitClock)
        return std::nullopt;
    return value;
}

namespace {

// The identifier in a title of avrdude's list that ends in it: "USBasp, http://... (usbasp)".
QString bracketedIdentifier(const QString &title)
{
    if (!title.endsWith(u')'))
        return {};
    // The last " (" is taken, so "Foo (v2) (bar)" gives "bar": mid starts after the blank and the
    // bracket and drops the closing ")".
    const qsizetype open = title.lastIndexOf(QStringLiteral(" ("));
    return open < 0 ? QString() : title.mid(open + 2, title.size() - open - 3);
}

bool lists(const QList<ToolCatalogue::Entry> &entries, const QString &identifier)
{
    for (const ToolCatalogue::Entry &entry : entries) {
        if (entry.first == identifier)
            return true;
    }
    return false;
}

bool builtIn(std::span<const CatalogueRow> rows, const QString &identifier)
{
    for (const CatalogueRow &row : rows) {
        if (row.identifier && identifier == QLatin1String(row.identifier))
            return true;
    }
    return false;
}

// A title of avrdude's list, or the identifier kept beside it, as the catalogue's identifier. The
// menus title an entry by its description, with its identifier in brackets where that is taken
// (and always for a programmer); the first entry of a description has it plain.
QString listedIdentifier(const QString &title,
                         const QString &kept,
                         std::span<const CatalogueRow> rows,
                         const QList<ToolCatalogue::Entry> &entries)
{
    // The identifier saved beside the title wins when this tool still lists it. The bracketed
    // identifier and the description are tried only after it.
    if (!kept.isEmpty() && lists(entries, kept))
        return kept;
    // Also what finds an entry another avrdude words otherwise: the identifier stays.
    QString bracketed = bracketedIdentifier(title);
    if (!bracketed.isEmpty() && lists(entries, bracketed))
        return bracketed;
    // A plain title matches the entry whose description, or whose identifier when it has no
    // description, equals the title exactly. Identifiers of built-in rows are passed over here.
    for (const auto &[identifier, description] : entries) {
        if ((description.isEmpty() ? identifier : description) == title && !identifier.isEmpty()
            && !builtIn(rows, identifier))
            return identifier;
    }
    return {};
}

} // namespace

QString programmerIdentifier(const QVariantMap &dictionary,
                             const ToolCatalogue *catalogue,
                             int *presetSpeed)
{
    // Cleared first, so every early return leaves 0, meaning no preset speed.
    if (presetSpeed)
        *presetSpeed = 0;
    const QString title = SessionSettings::stringValue(dictionary, SessionKeys::programmer);
    if (title.isEmpty())
        return {};
    const AppendedRows &presets = Catalogues::programmerPresets();
    // Built-in and preset titles are found without the catalogue. Only a preset row carries a
    // speed, and a row without an identifier gives empty text.
    const int index = Catalogues::indexOfTitle(Catalogues::programmer(), presets, title);
    if (index >= 0) {
        if (const AppendedRow *preset = Catalogues::appendedAt(Catalogues::programmer(),
                                                               presets,
                                                               index);
            preset && presetSpeed)
            *presetSpeed = preset->speed;
        return Catalogues::identifierAt(Catalogues::programmer(), presets, index)
                .value_or(QString());
    }
    // Without the tool's catalogue, a title that no built-in row has cannot be resolved. It gives
    // empty text, which setupArguments refuses as no programmer selected.
    if (!catalogue)
        return {};
    return listedIdentifier(title,
                            SessionSettings::stringValue(dictionary,
                                                         SessionKeys::programmerIdentifier),
                            Catalogues::programmer(),
                            catalogue->programmers);
}

QString partIdentifier(const QVariantMap &dictionary, const ToolCatalogue *catalogue)
{
    const QString title = SessionSettings::stringValue(dictionary, SessionKeys::avrDevice);
    if (title.isEmpty())
        return {};
    // Parts have no presets, so only the built-in rows are searched before the tool's list.
    const int index = Catalogues::indexOfTitle(Catalogues::part(), title);
    if (index >= 0)
        return Catalogues::identifierAt(Catalogues::part(), index).value_or(QString());
    if (!catalogue)
        return {};
    return listedIdentifier(title,
                            SessionSettings::stringValue(dictionary,
                                                         SessionKeys::avrDeviceIdentifier),
                            Catalogues::part(),
                            catalogue->parts);
}

Board fromSession(const QVariantMap &dictionary,
                  const ToolCatalogue *catalogue,
                  const SerialPortChoice &port)
{
    Board board;
    int presetSpeed = 0;
    board.programmer = programmerIdentifier(dictionary, catalogue, &presetSpeed);
    board.part = partIdentifier(dictionary, catalogue);
    // The typed speed overrides the preset's speed; with neither, the speed stays empty.
    board.speed = Arguments::runSpeed(SessionSettings::numberText(dictionary,
                                                                  SessionKeys::programmerSpeed),
                                      presetSpeed);
    board.port = port;
    // describe runs last because it looks up the catalogue entries by the identifiers just set.
    describe(board, catalogue, dictionary);
    return board;
}

bool takesBitClock(const QString &programmer, const ProgrammerDescription *description)
{
    if (description)
        return description->adjustableBitClock;
    // Without a description, every programmer except a serial bootloader is taken to accept a bit
    // clock.
    return !RunChecks::isSerialBootloader(programmer);
}

void describe(Board &board, const ToolCatalogue *catalogue, const QVariantMap &dictionary)
{
    // Looked up only when there is a catalogue and a programmer identifier. When no description is
    // found, the programmer fields are not assigned here.
    const ProgrammerDescription *programmer = catalogue && !board.programmer.isEmpty()
                                                      ? catalogue->programmerDescription(
                                                              board.programmer)
                                                      : nullptr;
    if (programmer) {
        board.programmerName = ToolCatalogue::listedDescription(programmer->description);
        board.connection = programmer->connection;
        board.usbVendorIds = programmer->usbVendorIds;
        board.usbProductIds = programmer->usbProductIds;
        board.programmerModes = programmer->modes;
    }
    if (const ToolCatalogue::Part *part = catalogue && !board.part.isEmpty()
                                                  ? catalogue->part(board.part)
                                                  : nullptr) {
        board.partName = part->description;
        board.partModes = part->modes;
    }
    // The serial number is kept, trimmed, only for a board that uses USB; for any other board it
    // is cleared.
    board.usbSerial = board.usesUsb() ? SessionSettings::stringValue(dictionary,
                                                                     SessionKeys::usbSerialNumber)
                                                .trimmed()
                                      : QString();
    // A programmer that takes no bit clock gets an empty one, which bitClockArguments turns into
    // no "-B". Otherwise an empty field means the default period.
    if (!takesBitClock(board.programmer, programmer)) {
        board.bitClock.clear();
        return;
    }
    const QString typed = SessionSettings::numberText(dictionary, SessionKeys::bitClock).trimmed();
    board.bitClock = typed.isEmpty() ? defaultBitClock() : typed;
}

} // namespace Boards
