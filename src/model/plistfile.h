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

// The root dictionary, or nothing with a reason in *error (unreadable, not a regular file, empty,
// too large, not a property list, root not a dictionary).
std::optional<QVariantMap> read(const QString &path, QString *error = nullptr);
std::optional<QVariantMap> parse(const QByteArray &data, QString *error = nullptr);

// Writes the dictionary; false with a reason in *error when the file could not be written, in
// which case whatever was at the path before is untouched.
bool write(const QString &path, const QVariantMap &dictionary, QString *error = nullptr);
// The XML text of the dictionary; empty, with a reason in *error, when a value has no property
// list form (a type a property list cannot hold, an invalid or out-of-range date).
QByteArray toXml(const QVariantMap &dictionary, QString *error = nullptr);

} // namespace PlistFile
