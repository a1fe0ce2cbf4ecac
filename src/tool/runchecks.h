#pragma once

#include "platform/refusal.h"
#include "tool/board.h"
#include "tool/fuseguard.h"
#include "tool/imagefit.h"
#include "tool/toolcatalogue.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

// The checks before a program run, made before the board is touched (no reset, nothing sent):
// the fields hold what they should, the programmer can reach the part, the images are readable
// Intel hex that fits the part, a serial bootloader is not asked for what it cannot do, and fuse
// values that lock the chip away are found. One set for the session window, batch mode and the
// production bench: each takes the same answers, and only asks (or refuses) in its own way.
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
    // The fuse guard's findings for the values the run writes (none for a run that only
    // verifies); what it refuses is already the refusal above, what it asks about is left to the
    // front end (a question in the window, a confirming key in a session file).
    FuseGuard::Check fuses;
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

// catalogue may be null (the tool could not be read): sizes are then not checked. current: the
// fuse values last read from the chip, for the guard's clock-source comparison.
Outcome beforeUpload(const QVariantMap &dictionary,
                     const Board &board,
                     const ToolCatalogue *catalogue,
                     const FuseGuard::CurrentValues &current = {});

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
