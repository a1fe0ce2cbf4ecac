#pragma once

#include "platform/refusal.h"
#include "tool/arguments.h"
#include "tool/runchecks.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

// What batch mode knows of the board before and after a run, as the session window does: the
// entries of avrdude's own catalogue that a file names, the checks before a program run, the guard
// against fuse values that lock the chip away, and the part whose signature the device gave.
namespace BatchBoard {

// The programmer and part menus as the session window builds them: the built-in rows, the presets,
// and avrdude's own rows once the file names an entry that only those hold, and the speed.
void chooseCatalogueEntries(Selection &selection,
                            const QVariantMap &dictionary,
                            const QString &toolPath);
// The programmer, part and speed of the selection, as the checks before a run take them.
RunChecks::Board boardOf(const Selection &selection);
// The checks before a program run, before the board is touched. Batch mode cannot ask, so a
// warning that the window would have the user confirm refuses the run.
std::optional<Refusal> checkBeforeProgram(const Selection &selection,
                                          const QVariantMap &dictionary,
                                          const QString &toolPath);
// A value the part cannot take is refused; a dangerous one unless the session file confirms
// exactly these values, in which case *confirmed gets the line that says so.
std::optional<Refusal> guardFuses(const QVariantMap &dictionary,
                                  const Selection &selection,
                                  QString *confirmed);
// The failure line with the part whose signature the device gave, when that is not the chosen
// part's.
QString withDetectedPart(const QString &verdict,
                         const QByteArray &signature,
                         const QString &chosenPart,
                         const QString &toolPath);

} // namespace BatchBoard
