#pragma once

#include "platform/refusal.h"
#include "tool/fusetable.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// The guard against fuse values that lock the chip away from its programmer. It looks at the fuse
// bytes a program run would write and says, per byte, what is dangerous (to be confirmed by the
// user) and what the part cannot take at all (refused).
namespace FuseGuard {

struct Finding
{
    enum class Kind {
        SerialProgrammingDisabled, // SPIEN unprogrammed
        ResetDisabled,             // RSTDISBL programmed
        DebugWireEnabled,          // DWEN programmed
        ClockSourceChanged,        // CKSEL (or a field that holds it) differs from the reference
        NoSuchByte,                // refused: the part has no such fuse byte
        NoSuchBits,                // refused: a bit the part does not have is programmed
    };
    Kind kind;
    FuseMemory memory;
    std::uint8_t value = 0;
    QString text; // one sentence naming the consequence, for the question or the refusal

    bool refuses() const { return kind == Kind::NoSuchByte || kind == Kind::NoSuchBits; }
};

struct Check
{
    QString partName; // empty when the table has no data for the part
    std::vector<Finding> findings;

    bool refused() const;
    bool needsConfirmation() const; // nothing refused, something dangerous
    // The refusal for the first refused byte; nothing when none is refused.
    std::optional<Refusal> refusal() const;
    // The question's informative text: every consequence, one per line.
    QString consequences() const;
    // The text a batch run's session file must hold to confirm exactly these values
    // ("hFuse=5f lFuse=e0").
    QString confirmationText() const;
};

// The values last read from the chip, by memory; the clock source is compared with them when
// known, else with the part's factory default.
using CurrentValues = std::map<FuseMemory, std::uint8_t>;

// The fuse bytes of dictionary ("fuse", "eFuse", "hFuse", "lFuse"; texts that are not one byte
// are left to the argument check) for the part avrdude knows as partId.
Check check(const QString &partId,
            const QVariantMap &dictionary,
            const CurrentValues &current = {});

// The session key that lets batch mode write dangerous values: its text must equal the check's
// confirmationText (the order of the items does not matter).
inline const QString confirmationKey = QStringLiteral("confirmedFuses");
bool confirms(const QString &confirmation, const Check &check);

} // namespace FuseGuard
