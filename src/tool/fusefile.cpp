#include "fusefile.h"

#include "tool/hexfilecheck.h"

#include <QDir>
#include <QFile>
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
    QFile file(path());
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
