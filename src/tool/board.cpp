#include "board.h"

#include "model/sessionsettings.h"
#include "platform/constants.h"
#include "tool/arguments.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <cmath>

std::optional<QString> PortChoice::listedPort() const
{
    const int dynamicIndex = menuCount - 1;
    if (index >= 0 && index < dynamicIndex && index < paths.size() && !paths.at(index).isEmpty())
        return paths.at(index);
    return std::nullopt;
}

PortChoice PortChoice::only(const QString &path)
{
    PortChoice choice;
    choice.index = 0;
    choice.menuCount = 2; // the port and "(Dynamic)"
    choice.paths = {path};
    return choice;
}

std::optional<int> Board::speedValue() const
{
    return Arguments::parseSpeed(speed);
}

Board Board::onlyPort(const QString &path) const
{
    Board board = *this;
    board.port = PortChoice::only(path);
    return board;
}

QString Board::programmerLabel() const
{
    if (programmerName.isEmpty())
        return QStringLiteral("\u201c%1\u201d").arg(programmer);
    return QStringLiteral("\u201c%1\u201d (%2)").arg(programmer, programmerName);
}

QString Board::partLabel() const
{
    return partName.isEmpty() ? part : partName;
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

bool takesBitClock(const QString &programmer, const ProgrammerDescription *description)
{
    if (description)
        return description->adjustableBitClock;
    return !RunChecks::isSerialBootloader(programmer);
}

void describe(Board &board, const ToolCatalogue *catalogue, const QVariantMap &dictionary)
{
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
    board.usbSerial = board.usesUsb()
                              ? SessionSettings::stringValue(dictionary, SessionKeys::usbSerialNumber)
                                        .trimmed()
                              : QString();
    if (!takesBitClock(board.programmer, programmer)) {
        board.bitClock.clear();
        return;
    }
    const QString typed = SessionSettings::stringValue(dictionary, SessionKeys::bitClock).trimmed();
    board.bitClock = typed.isEmpty() ? defaultBitClock() : typed;
}

} // namespace Boards
