#pragma once

#include <QByteArray>
#include <QString>

#include <variant>

// Looks at an image file before avrdude is given it: that it is a readable regular file, and, for
// Intel hex, that every record is sound and where the image ends.
namespace ImageCheck {

struct Extent
{
    // False for a format avrdude reads that is not looked into here (ELF, Motorola S-record).
    bool checked = false;
    qint64 end = 0; // one past the highest address a data record writes
    // The bytes the data records write, each address counted once however often it is written.
    qint64 bytes = 0;
};

struct Problem
{
    int line = 0; // 0: the file as a whole
    QString reason;
};

using Result = std::variant<Extent, Problem>;

// Files larger than this are no AVR image.
inline constexpr qint64 sizeLimit = 32 * 1024 * 1024;

Result inspectFile(const QString &path);
// The text of a file: Intel hex records (or a format that is passed on unchecked).
Result inspectText(const QByteArray &text);

} // namespace ImageCheck
