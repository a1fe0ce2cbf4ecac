/*
 * Turns a memory name and a path into the avrdude "-U" operands for writing or verifying, through
 * one shared formatter.
 */
#include "fileoperand.h"

namespace FileOperand {

namespace {

QString imageOperand(const QString &memory, const QString &mode, const QString &path)
{
    QString operand = memory + u':' + mode + u':' + path;
    // Any ':' anywhere in the path adds ":a", so avrdude's split at the rightmost ':' lands on the
    // format letter: "flash:w:C:x.hex:a".
    if (path.contains(u':'))
        operand += QStringLiteral(":a");
    return operand;
}

} // namespace

QString imageWrite(const QString &memory, const QString &path)
{
    return imageOperand(memory, QStringLiteral("w"), path);
}

QString imageVerify(const QString &memory, const QString &path)
{
    return imageOperand(memory, QStringLiteral("v"), path);
}

bool isStandardStream(const QString &path)
{
    return path == QStringLiteral("-");
}

} // namespace FileOperand
