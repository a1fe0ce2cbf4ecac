#include "sessionpaths.h"

#include "model/sessionsettings.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace SessionPaths {

namespace {

QString homeOf(const QString &user)
{
    if (user.isEmpty())
        return QDir::homePath();
    const QByteArray name = QFile::encodeName(user);
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return QFile::decodeName(found->pw_dir);
}

} // namespace

QString absoluteFile(const QString &path)
{
    if (path.isEmpty())
        return path;
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString expandHome(const QString &path)
{
    if (!path.startsWith(u'~'))
        return path;
    const qsizetype slash = path.indexOf(u'/');
    const QString home = homeOf(path.mid(1, slash < 0 ? -1 : slash - 1));
    if (home.isEmpty())
        return path;
    return slash < 0 ? home : home + path.mid(slash);
}

QString baseFolder(const QString &filename, bool untitled)
{
    if (untitled || filename.isEmpty())
        return QDir::homePath();
    return QFileInfo(absoluteFile(filename)).absolutePath();
}

QString resolved(const QString &path, const QString &base)
{
    if (path.isEmpty())
        return path;
    QString expanded = expandHome(path);
    if (QDir::isAbsolutePath(expanded))
        return expanded;
    // "~name" of no known user is a name like any other, inside the base folder.
    return QDir::cleanPath(QDir(base).absoluteFilePath(expanded));
}

QVariantMap forRun(const QVariantMap &dictionary, const QString &base)
{
    QVariantMap run = dictionary;
    for (const QString &key :
         {SessionKeys::hexPath, SessionKeys::eepromPath, SessionKeys::downloadFolder}) {
        const auto it = run.find(key);
        if (it == run.end() || it->typeId() != QMetaType::QString)
            continue;
        // An image path "-" is avrdude's standard input, not a file: it stays as written so that
        // the run refuses it instead of reading a file of that name in the session's folder.
        if (key != SessionKeys::downloadFolder && it->toString() == QStringLiteral("-"))
            continue;
        *it = resolved(it->toString(), base);
    }
    return run;
}

} // namespace SessionPaths
