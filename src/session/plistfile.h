#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// Session files: a property list whose root is a dictionary. Read as XML or binary; written as XML
// property list 1.0, whole and atomically.
namespace PlistFile {

// The root dictionary, or nothing with a reason in *error (unreadable, not a property list, root
// not a dictionary).
std::optional<QVariantMap> read(const QString &path, QString *error = nullptr);
std::optional<QVariantMap> parse(const QByteArray &data, QString *error = nullptr);

// Writes the dictionary; false with a reason in *error when the file could not be written, in
// which case whatever was at the path before is untouched.
bool write(const QString &path, const QVariantMap &dictionary, QString *error = nullptr);
QByteArray toXml(const QVariantMap &dictionary);

} // namespace PlistFile
