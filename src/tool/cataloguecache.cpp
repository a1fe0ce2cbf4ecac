#include "cataloguecache.h"

#include "toolcatalogue.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {

// The file's magic number ("FKAC") and its layout's version: a file of another version is read
// afresh and replaced.
constexpr quint32 magic = 0x464b4143;
constexpr quint32 formatVersion = 1;
constexpr qsizetype hashSize = 32; // SHA-256, after the rest
// Four listings at their bound, the key and the framing.
constexpr qint64 maxFileSize = 4 * qint64(ToolCatalogue::maxListingBytes) + 1024 * 1024;

// "size mtime device inode" of a file (its target's, through links), or "absent". The change
// time is left out: a hard link made to the tool elsewhere changes it, not the tool; a package
// update puts a new file (a new inode) in its place even where it keeps the packaged time.
QByteArray fileState(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return QByteArrayLiteral("absent");
    return QByteArray::number(qint64(status.st_size)) + ' '
           + QByteArray::number(qint64(status.st_mtim.tv_sec)) + '.'
           + QByteArray::number(qint64(status.st_mtim.tv_nsec)) + ' '
           + QByteArray::number(quint64(status.st_dev)) + ' '
           + QByteArray::number(quint64(status.st_ino));
}

// The tool's own file with every link followed, as avrdude finds itself; empty when there is none.
QString resolvedTool(const QString &toolPath)
{
    QString path = toolPath;
    if (!path.contains(u'/'))
        path = QStandardPaths::findExecutable(path);
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    return info.isFile() ? info.canonicalFilePath() : QString();
}

} // namespace

namespace CatalogueCache {

QString folder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/flashkit");
}

QStringList configurationFiles(const QString &resolvedToolPath)
{
    // avrdude takes the system-wide file beside its own folder ("bin/../etc/avrdude.conf", as a
    // build under /opt has it), then in its folder, then where it was built to look (/etc for
    // Debian's, /usr/local/etc for a build from source); the user's is avrdude.rc in the
    // configuration folder or ~/.avrduderc. Every one is in the key, present or not, so that one
    // appearing before the file in use changes it too.
    const QString folder = QFileInfo(resolvedToolPath).absolutePath();
    QStringList files{QDir::cleanPath(folder + QStringLiteral("/../etc/avrdude.conf")),
                      folder + QStringLiteral("/avrdude.conf"),
                      QStringLiteral("/etc/avrdude.conf"),
                      QStringLiteral("/usr/local/etc/avrdude.conf")};
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!configHome.isEmpty())
        files << configHome + QStringLiteral("/avrdude/avrdude.rc");
    const QString home = QDir::homePath();
    files << home + QStringLiteral("/.config/avrdude/avrdude.rc")
          << home + QStringLiteral("/.avrduderc");
    files.removeDuplicates();
    return files;
}

QByteArray key(const QString &toolPath)
{
    const QString tool = resolvedTool(toolPath);
    if (tool.isEmpty())
        return {};
    const QByteArray state = fileState(tool);
    if (state == "absent")
        return {};
    QByteArray key = "tool " + QFile::encodeName(tool) + ' ' + state + '\n';
    for (const QString &file : configurationFiles(tool))
        key += "configuration " + QFile::encodeName(file) + ' ' + fileState(file) + '\n';
    return key;
}

QString filePath(const QString &folder, const QString &toolPath)
{
    const QByteArray name = QCryptographicHash::hash(QFile::encodeName(toolPath),
                                                     QCryptographicHash::Sha256)
                                    .toHex()
                                    .left(32);
    return QDir(folder).filePath(
            QStringLiteral("avrdude-%1.catalogue").arg(QString::fromLatin1(name)));
}

std::optional<Listings> load(const QString &file, const QByteArray &key)
{
    QFile input(file);
    if (key.isEmpty() || !input.open(QIODevice::ReadOnly) || input.size() > maxFileSize)
        return std::nullopt;
    const QByteArray bytes = input.read(maxFileSize + 1);
    if (bytes.size() <= hashSize || bytes.size() > maxFileSize)
        return std::nullopt;
    const QByteArray content = bytes.first(bytes.size() - hashSize);
    if (QCryptographicHash::hash(content, QCryptographicHash::Sha256) != bytes.last(hashSize))
        return std::nullopt;

    QDataStream stream(content);
    stream.setVersion(QDataStream::Qt_6_4);
    quint32 fileMagic = 0;
    quint32 version = 0;
    stream >> fileMagic >> version;
    if (stream.status() != QDataStream::Ok || fileMagic != magic || version != formatVersion)
        return std::nullopt;
    QByteArray storedKey;
    Listings listings;
    stream >> storedKey >> listings.programmers >> listings.parts >> listings.partFacts
            >> listings.programmerDescriptions;
    if (stream.status() != QDataStream::Ok || !stream.atEnd() || storedKey != key)
        return std::nullopt;
    for (const QByteArray *listing : {&listings.programmers,
                                      &listings.parts,
                                      &listings.partFacts,
                                      &listings.programmerDescriptions})
        if (listing->size() > ToolCatalogue::maxListingBytes)
            return std::nullopt;
    return listings;
}

bool store(const QString &file, const QByteArray &key, const Listings &listings)
{
    if (key.isEmpty() || !QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    QByteArray content;
    {
        QDataStream stream(&content, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_6_4);
        stream << magic << formatVersion << key << listings.programmers << listings.parts
               << listings.partFacts << listings.programmerDescriptions;
        if (stream.status() != QDataStream::Ok)
            return false;
    }
    QSaveFile output(file);
    if (!output.open(QIODevice::WriteOnly))
        return false;
    output.write(content);
    output.write(QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    return output.commit();
}

} // namespace CatalogueCache
