#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

// Session files: a property list whose root is a dictionary. Read as XML or binary; written as XML
// property list 1.0, whole and atomically.
//
// Values map to QVariant as: string - QString, integer - qint64 (quint64 above the signed range),
// real - double, boolean - bool, date - QDateTime (UTC), data - QByteArray, array - QVariantList,
// dictionary - QVariantMap. A binary keyed-archive UID reads as the dictionary {"CF$UID": n}, the
// form the XML format gives it.
namespace PlistFile {

// A session file is a few hundred bytes; anything far larger is refused before it is parsed.
inline constexpr qint64 maxFileSize = 2 * 1024 * 1024;
// Containers nested deeper than this are refused (a session file nests two levels).
inline constexpr int maxNesting = 64;
// What one load may cost, whatever the file's form. A value costs a few hundred bytes once read,
// and a binary file can refer to one object many times, so objects and bytes are counted as they
// expand, once per reference. A session file holds about twenty values.
inline constexpr qint64 maxObjects = 32768;
inline constexpr qint64 maxContainerElements = 4096;
inline constexpr qint64 maxExpandedBytes = maxFileSize;
// XML readers resolve entity and character references slowly, one by one.
inline constexpr qint64 maxReferences = 32768;

// The root dictionary, or nothing with the precise reason in *error (not a regular file,
// permission denied, empty, too large, malformed at a line, too deeply nested, too many objects,
// root not a dictionary, too large to be saved again). A path that names anything but a regular
// file is refused before it is opened, so that naming a serial device cannot reset a board.
std::optional<QVariantMap> read(const QString &path, QString *error = nullptr);
std::optional<QVariantMap> parse(const QByteArray &data, QString *error = nullptr);

// Writes the dictionary; false with a reason in *error when the file could not be written, in
// which case whatever was at the path before is untouched.
bool write(const QString &path, const QVariantMap &dictionary, QString *error = nullptr);
// The XML text of the dictionary; empty, with a reason in *error, when a value has no property
// list form (a type a property list cannot hold, an invalid or out-of-range date) or the text
// would be refused when read back (larger than the file limit, beyond the cost limits).
// Strings holding characters that XML 1.0 cannot carry (control characters other than tab, line
// feed and carriage return) are written as data elements holding their UTF-8 bytes.
QByteArray toXml(const QVariantMap &dictionary, QString *error = nullptr);

} // namespace PlistFile
