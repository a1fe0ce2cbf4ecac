#include "fusefile.h"

#include "tool/hexfilecheck.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

namespace {

// The longest first line taken from the file, as a 120-byte line buffer would hold it.
constexpr qint64 maxLineLength = 119;

} // namespace

std::unique_ptr<FuseValueFile> FuseValueFile::create()
{
    // A directory of our own (mkdtemp: owner-only rights, unpredictable name), so no other user
    // can plant or read the file, and overlapping reads never share one.
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                               + QStringLiteral("/flashkit-fuse-XXXXXX"));
    if (!dir->isValid())
        return nullptr;
    std::unique_ptr<FuseValueFile> file(new FuseValueFile);
    file->m_dir = std::move(dir);
    return file;
}

FuseValueFile::~FuseValueFile() = default;

QString FuseValueFile::path() const
{
    return m_dir->filePath(QStringLiteral("avrFuseValue"));
}

FuseValueFile::Reading FuseValueFile::read() const
{
    return readFile(path());
}

FuseValueFile::Reading FuseValueFile::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {Outcome::Missing, 0};
    const QByteArray line = file.readLine(maxLineLength);
    // The byte's digits are characters 9 and 10 of the first record; a line too short to hold
    // them, or other characters there, is no value at all.
    if (line.size() < 11)
        return {Outcome::Unreadable, 0};
    const int high = HexFileCheck::hexDigit(line.at(9));
    const int low = HexFileCheck::hexDigit(line.at(10));
    if (high < 0 || low < 0)
        return {Outcome::Unreadable, 0};
    return {Outcome::Value, static_cast<std::uint8_t>(high * 16 + low)};
}

std::unique_ptr<FuseValueFolder> FuseValueFolder::create()
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                               + QStringLiteral("/flashkit-fuses-XXXXXX"));
    if (!dir->isValid())
        return nullptr;
    std::unique_ptr<FuseValueFolder> folder(new FuseValueFolder);
    folder->m_dir = std::move(dir);
    return folder;
}

FuseValueFolder::~FuseValueFolder() = default;

QString FuseValueFolder::pathFor(const QString &memory) const
{
    return m_dir->filePath(memory);
}

FuseValueFolder::Readings FuseValueFolder::read(const QStringList &memories) const
{
    Readings readings;
    for (const QString &memory : memories)
        readings.values.emplace_back(memory, FuseValueFile::readFile(pathFor(memory)));
    return readings;
}
