#pragma once

#include <QByteArray>
#include <QString>

// Checks that run before libplist sees a file's bytes. libplist 2.2 frees and reads binary lists
// recursively, copies a binary object once per reference, asserts on a key holding a NUL and
// reads XML its own lenient way, so a small hostile or damaged file could crash it, freeze it or
// exhaust memory. Only the structure and the cost are checked here; libplist still reads the
// values.
namespace PlistCheck {

bool isBinary(const QByteArray &data);
// Well-formed XML with the element structure of a property list (known elements, keys and
// values alternating in dictionaries, one top-level value, no internal DTD subset) within the
// nesting and cost limits. When `canonical` is given it receives the same property list as plain
// XML that libplist reads exactly as this check did: no DTD, comments or processing
// instructions, no entities (text holding "&" or "<" in CDATA sections). libplist must only
// ever read that form, never the file's own bytes, which its reader parses differently.
bool checkXml(const QByteArray &data, QString *error, QByteArray *canonical = nullptr);
// A sound trailer and offset table, and an object graph from the top object without loops,
// within the nesting and cost limits, whose dictionary keys are strings that a session file can
// store (no NUL, no other control characters but tab, line feed and carriage return).
bool checkBinary(const QByteArray &data, QString *error);

QString tooDeepMessage();
QString tooManyObjectsMessage();
QString tooManyElementsMessage();
QString tooManyBytesMessage();
QString tooManyReferencesMessage();

} // namespace PlistCheck
