#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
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

// Each Intel hex data record's bytes at their address, told as the records are read: only a
// result without a problem makes them an image.
using DataRecords = std::function<void(qint64 address, const unsigned char *data, int length)>;

Result inspectFile(const QString &path, const DataRecords &onData = {});
// The text of a file: Intel hex records (or a format that is passed on unchecked).
Result inspectText(const QByteArray &text, const DataRecords &onData = {});

} // namespace ImageCheck
