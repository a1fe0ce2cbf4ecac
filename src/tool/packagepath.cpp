#include "packagepath.h"

#include <QFileInfo>
#include <QSettings>

namespace PackagePath {

QString detected()
{
    // CrossPack's folder first: a user who installed the tool there on purpose means that one.
    for (const QString &candidate :
         {crossPack, QStringLiteral("/usr/local"), QStringLiteral("/usr")}) {
        if (QFileInfo(toolPath(candidate)).isExecutable())
            return candidate;
    }
    return QStringLiteral("/usr");
}

QString stored()
{
    const QVariant value = QSettings().value(settingsKey);
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return detected();
}

} // namespace PackagePath
