/*
 * Resolves the session's board for batch mode and runs the checks before a program run, turning
 * anything the session window would ask the user about into a refusal. boardFor fills the caller's
 * catalogue pointer, and checkBeforeProgram then takes that catalogue as a plain pointer.
 * withDetectedPart reads the catalogue again from the same tool path to name the part that matches
 * a device signature.
 */
#include "batchboard.h"

#include "model/sessionsettings.h"
#include "tool/fuseguard.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

namespace BatchBoard {

Board boardFor(const QVariantMap &dictionary,
               const SerialPortChoice &port,
               const QString &toolPath,
               std::shared_ptr<const ToolCatalogue> *catalogue)
{
    *catalogue = ToolCatalogue::shared(toolPath).get();
    return Boards::fromSession(dictionary, catalogue->get(), port);
}

std::optional<Refusal> checkBeforeProgram(const Board &board,
                                          const QVariantMap &dictionary,
                                          const ToolCatalogue *catalogue,
                                          QString *confirmed)
{
    // An outright refusal wins over warnings, and warnings win over the fuse check; only a run
    // with neither reaches the fuse confirmation.
    const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, board, catalogue);
    if (outcome.refusal)
        return outcome.refusal;
    if (!outcome.warnings.isEmpty()) {
        // Only the first warning's text becomes the refusal, with the batch note appended; any
        // later warnings are not reported.
        Refusal refusal = outcome.warnings.first().text;
        refusal.informative += QStringLiteral(" Batch mode cannot ask for confirmation: program "
                                              "this board from the session window.");
        return refusal;
    }
    const FuseGuard::Check &check = outcome.fuses;
    if (!check.needsConfirmation())
        return std::nullopt;
    const QString given = SessionSettings::stringValue(dictionary, FuseGuard::confirmationKey);
    // The text under the confirmation key must confirm exactly these values; then the run goes
    // ahead and, when the caller asked, *confirmed gets the line naming the key and the
    // consequences.
    if (FuseGuard::confirms(given, check)) {
        if (confirmed)
            *confirmed = QStringLiteral("flashkit: writing fuse values confirmed by %1: %2\n")
                                 .arg(FuseGuard::confirmationKey, check.consequences());
        return std::nullopt;
    }
    // The confirmation key is the refusal's field, so the printed line reads "refused (<key>)" and
    // says which text the session file must hold.
    return Refusal{QStringLiteral("Dangerous fuse values."),
                   check.consequences()
                           + QStringLiteral("\nTo write them anyway, the session file must hold "
                                            "the key %1 with the text \u201c%2\u201d.")
                                     .arg(FuseGuard::confirmationKey, check.confirmationText()),
                   FuseGuard::confirmationKey};
}

QString withDetectedPart(const QString &verdict,
                         const QByteArray &signature,
                         const QString &chosenPart,
                         const QString &toolPath)
{
    // A signature is three bytes; any other length leaves the verdict as it is.
    if (signature.size() != 3)
        return verdict;
    const std::shared_ptr<const ToolCatalogue> catalogue = ToolCatalogue::shared(toolPath).get();
    const QList<const ToolCatalogue::Part *> parts = catalogue->partsWithSignature(signature);
    QStringList names;
    for (const ToolCatalogue::Part *part : parts) {
        // If any part with this signature is the chosen one (compared without regard to case), the
        // device matches and nothing is added.
        if (part->identifier.compare(chosenPart, Qt::CaseInsensitive) == 0)
            return verdict;
        names.append(QStringLiteral("%1 (-p %2)").arg(part->description, part->identifier));
    }
    // The bytes {0x1a, 0x2b, 0x3c} give "1a 2b 3c" from toHex(' '), shown as "1A 2B 3C".
    const QString bytes = QString::fromLatin1(signature.toHex(' ')).toUpper();
    // No part in the catalogue has this signature.
    if (names.isEmpty())
        return verdict + QStringLiteral("; the device's signature %1 is no part's").arg(bytes);
    return verdict
           + QStringLiteral("; the device is %1, signature %2")
                     .arg(names.join(QStringLiteral(" or ")), bytes);
}

} // namespace BatchBoard
