#pragma once

#include "platform/refusal.h"
#include "tool/arguments.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// What batch mode knows of the board before and after a run, as the session window does: the
// board the session names, the checks before a program run, and the part whose signature the
// device gave.
namespace BatchBoard {

// The session's board on the given ports, resolved by avrdude's ids and described from its
// catalogue, which is read (from its cache when it has been read before) into *catalogue.
Board boardFor(const QVariantMap &dictionary,
               const SerialPortChoice &port,
               const QString &toolPath,
               std::shared_ptr<const ToolCatalogue> *catalogue);
// The checks before a program run, before the board is touched, as the window makes them. Batch
// mode cannot ask, so a warning that the window would have the user confirm refuses the run, and
// a dangerous fuse value is refused unless the session file confirms exactly these values (then
// *confirmed, when given, gets the line that says so).
std::optional<Refusal> checkBeforeProgram(const Board &board,
                                          const QVariantMap &dictionary,
                                          const ToolCatalogue *catalogue,
                                          QString *confirmed);
// The failure line with the part whose signature the device gave, when that is not the chosen
// part's.
QString withDetectedPart(const QString &verdict,
                         const QByteArray &signature,
                         const QString &chosenPart,
                         const QString &toolPath);

} // namespace BatchBoard
