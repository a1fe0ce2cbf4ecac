#include "batchboard.h"

#include "model/catalogues.h"
#include "model/sessionsettings.h"
#include "tool/fuseguard.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

namespace BatchBoard {

void chooseCatalogueEntries(Selection &selection,
                            const QVariantMap &dictionary,
                            const QString &toolPath)
{
    const QString programmer = SessionSettings::stringValue(dictionary, SessionKeys::programmer);
    const QString part = SessionSettings::stringValue(dictionary, SessionKeys::avrDevice);
    selection.programmerAppended = Catalogues::programmerPresets();
    selection.programmerIndex = Catalogues::indexOfTitle(Catalogues::programmer(),
                                                         selection.programmerAppended,
                                                         programmer);
    const bool unknownProgrammer = selection.programmerIndex < 0 && !programmer.isEmpty();
    const bool unknownPart = selection.partIndex < 0 && !part.isEmpty();
    if (unknownProgrammer || unknownPart) {
        const std::shared_ptr<const ToolCatalogue> catalogue = ToolCatalogue::shared(toolPath)
                                                                       .get();
        selection.programmerAppended += Catalogues::toolRows(Catalogues::programmer(),
                                                             selection.programmerAppended,
                                                             catalogue->programmers,
                                                             true);
        selection.partAppended = Catalogues::toolRows(Catalogues::part(),
                                                      {},
                                                      catalogue->parts,
                                                      false);
        selection.programmerIndex = Catalogues::indexOfTitle(Catalogues::programmer(),
                                                             selection.programmerAppended,
                                                             programmer);
        selection.partIndex = Catalogues::indexOfTitle(Catalogues::part(),
                                                       selection.partAppended,
                                                       part);
        // A title that no entry has is refused as a missing choice, as in the window.
    }
    const AppendedRow *preset = Catalogues::appendedAt(Catalogues::programmer(),
                                                       selection.programmerAppended,
                                                       selection.programmerIndex);
    selection.speed = Arguments::runSpeed(SessionSettings::numberText(dictionary,
                                                                      SessionKeys::programmerSpeed),
                                          preset ? preset->speed : 0);
}

RunChecks::Board boardOf(const Selection &selection)
{
    RunChecks::Board board;
    board.programmer = Catalogues::identifierAt(Catalogues::programmer(),
                                                selection.programmerAppended,
                                                selection.programmerIndex)
                               .value_or(QString());
    board.part = Catalogues::identifierAt(Catalogues::part(),
                                          selection.partAppended,
                                          selection.partIndex)
                         .value_or(QString());
    board.speed = Arguments::parseSpeed(selection.speed);
    return board;
}

std::optional<Refusal> checkBeforeProgram(const Selection &selection,
                                          const QVariantMap &dictionary,
                                          const QString &toolPath)
{
    const RunChecks::Board board = boardOf(selection);
    std::shared_ptr<const ToolCatalogue> catalogue;
    if (!board.part.isEmpty()
        && (!SessionSettings::stringValue(dictionary, SessionKeys::hexPath).isEmpty()
            || !SessionSettings::stringValue(dictionary, SessionKeys::eepromPath).isEmpty()))
        catalogue = ToolCatalogue::shared(toolPath).get();
    const RunChecks::Outcome outcome = RunChecks::beforeUpload(dictionary, board, catalogue.get());
    if (outcome.refusal)
        return outcome.refusal;
    if (!outcome.warnings.isEmpty()) {
        Refusal refusal = outcome.warnings.first().text;
        refusal.informative += QStringLiteral(" Batch mode cannot ask for confirmation: program "
                                              "this board from the session window.");
        return refusal;
    }
    return std::nullopt;
}

QString withDetectedPart(const QString &verdict,
                         const QByteArray &signature,
                         const QString &chosenPart,
                         const QString &toolPath)
{
    if (signature.size() != 3)
        return verdict;
    const std::shared_ptr<const ToolCatalogue> catalogue = ToolCatalogue::shared(toolPath).get();
    const QList<const ToolCatalogue::Part *> parts = catalogue->partsWithSignature(signature);
    QStringList names;
    for (const ToolCatalogue::Part *part : parts) {
        if (part->identifier.compare(chosenPart, Qt::CaseInsensitive) == 0)
            return verdict;
        names.append(QStringLiteral("%1 (-p %2)").arg(part->description, part->identifier));
    }
    const QString bytes = QString::fromLatin1(signature.toHex(' ')).toUpper();
    if (names.isEmpty())
        return verdict + QStringLiteral("; the device's signature %1 is no part's").arg(bytes);
    return verdict
           + QStringLiteral("; the device is %1, signature %2")
                     .arg(names.join(QStringLiteral(" or ")), bytes);
}

std::optional<Refusal> guardFuses(const QVariantMap &dictionary,
                                  const Selection &selection,
                                  QString *confirmed)
{
    const FuseGuard::Check check = FuseGuard::check(Catalogues::identifierAt(Catalogues::part(),
                                                                             selection.partIndex)
                                                            .value_or(QString()),
                                                    dictionary);
    if (std::optional<Refusal> refusal = check.refusal())
        return refusal;
    if (!check.needsConfirmation())
        return std::nullopt;
    const QString given = SessionSettings::stringValue(dictionary, FuseGuard::confirmationKey);
    if (FuseGuard::confirms(given, check)) {
        if (confirmed)
            *confirmed = QStringLiteral("flashkit: writing fuse values confirmed by %1: %2\n")
                                 .arg(FuseGuard::confirmationKey, check.consequences());
        return std::nullopt;
    }
    return Refusal{QStringLiteral("Dangerous fuse values."),
                   check.consequences()
                           + QStringLiteral("\nTo write them anyway, the session file must hold "
                                            "the key %1 with the text \u201c%2\u201d.")
                                     .arg(FuseGuard::confirmationKey, check.confirmationText()),
                   FuseGuard::confirmationKey};
}

} // namespace BatchBoard
