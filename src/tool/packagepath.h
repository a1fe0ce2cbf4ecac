#pragma once

#include "platform/constants.h"

#include <QString>

// The development package: the folder whose "/bin/avrdude" is run.
namespace PackagePath {
inline const QString &settingsKey = AppSettings::developmentPackage;
inline const QString crossPack = QStringLiteral("/usr/local/CrossPack-AVR");
inline const QString &toolSuffix = Literals::toolSuffix;

// The first of the usual places whose "/bin/avrdude" exists, else "/usr".
QString detected();
// The "Developement Package" user default, or detected() when it is absent.
QString stored();
// Plain concatenation, as the runner forms it.
inline QString toolPath(const QString &package)
{
    return package + toolSuffix;
}
} // namespace PackagePath
