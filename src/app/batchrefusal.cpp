#include "batchrefusal.h"

namespace BatchRefusal {

QString line(const Refusal &refusal)
{
    QString text = refusal.message;
    const QString rest = refusal.informative.simplified();
    if (!rest.isEmpty())
        text += u' ' + rest;
    const QString field = refusal.field.isEmpty() ? QStringLiteral("session") : refusal.field;
    return QStringLiteral("flashkit: refused (%1): %2\n").arg(field, text);
}

} // namespace BatchRefusal
