#pragma once

#include <QByteArray>
#include <QString>

// Checks that run before libplist sees a file's bytes. libplist 2.2 frees and reads binary lists
// recursively, copies a binary object once per reference and is lenient with XML, so a small
// hostile or damaged file could crash it or exhaust memory. Only the structure is checked here;
// libplist still reads the values.
namespace PlistCheck {

bool isBinary(const QByteArray &data);
// Well-formed XML with the element structure of a property list (known elements, keys and
// values alternating in dictionaries, one top-level value) nested no deeper than the limit.
bool checkXml(const QByteArray &data, QString *error);
// A sound trailer and offset table, and an object graph from the top object without loops,
// nested no deeper than the limit and expanding to at most 16 MiB of values.
bool checkBinary(const QByteArray &data, QString *error);

QString tooDeepMessage();

} // namespace PlistCheck
