#pragma once

#include "platform/refusal.h"
#include "tool/imagefit.h"
#include "tool/toolcatalogue.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

// The checks before a program run, made before the board is touched (no reset, nothing sent):
// the images are readable Intel hex that fits the part, and a serial bootloader is not asked for
// what it cannot do. Shared by the session window and batch mode.
namespace RunChecks {

// A warning the user must confirm before the run; batch mode, which cannot ask, refuses.
struct Warning
{
    Refusal text;   // message, informative text and the field it concerns
    QString accept; // the title of the button that goes ahead
};

struct Outcome
{
    std::optional<Refusal> refusal;
    QList<Warning> warnings;
    // How each image fits the part ("Image uses ... of program space"), for the console.
    QStringList usage;
};

// What the run will be: the programmer and part identifiers (empty when not chosen; their own
// alert comes later) and the speed, as the session has them.
struct Board
{
    QString programmer;
    QString part;
    std::optional<int> speed;
};

// The serial bootloaders: they program flash through the sketch's serial port and cannot write
// fuses or lock bits.
bool isSerialBootloader(const QString &programmer);
// The bytes at the top of flash that the stock bootloader of the common boards with this
// programmer and part occupies; 0 when not known.
int bootloaderBytes(const Board &board);

// How the image at path fits the board's part, measured as the checks below measure it.
// catalogue may be null (not read): the part's sizes are then not known.
ImageFit::Fit imageFit(const QString &path,
                       ImageFit::Memory memory,
                       const Board &board,
                       const ToolCatalogue *catalogue);

// catalogue may be null (the tool could not be read): sizes are then not checked.
Outcome beforeUpload(const QVariantMap &dictionary,
                     const Board &board,
                     const ToolCatalogue *catalogue);

// The refusal for an image's problem, naming the file, the line and the reason.
Refusal imageRefusal(const QString &memoryName,
                     const QString &field,
                     const QString &path,
                     int line,
                     const QString &reason);

// What a fuse read of 0x00 through the "arduino" programmer's bootloader means; empty for any
// other programmer or value.
QString bootloaderFuseNote(const QString &programmer, const QString &displayName, unsigned value);

} // namespace RunChecks
