#include "fileoperand.h"

namespace FileOperand {

QString imageWrite(const QString &memory, const QString &path)
{
    QString operand = memory + QStringLiteral(":w:") + path;
    if (path.contains(u':'))
        operand += QStringLiteral(":a");
    return operand;
}

bool isStandardStream(const QString &path)
{
    return path == QStringLiteral("-");
}

} // namespace FileOperand
