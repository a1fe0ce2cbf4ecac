#include "batchrefusal.h"

#include "app/batchtext.h"

namespace BatchRefusal {

QString line(const Refusal &refusal)
{
    QString text = refusal.message;
    const QString rest = refusal.informative.simplified();
    if (!rest.isEmpty())
        text += u' ' + rest;
    const QString field = refusal.field.isEmpty() ? QStringLiteral("session") : refusal.field;
    // The texts name the user's files and ports, which may hold any character.
    return QStringLiteral("flashkit: refused (%1): %2\n")
            .arg(BatchText::printable(field), BatchText::printable(text));
}

} // namespace BatchRefusal
