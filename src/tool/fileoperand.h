#pragma once

#include <QString>

// The "-U" operand that names a file. avrdude takes the text after the rightmost ':' as a format
// letter, so a path holding ':' would lose its tail (or pass bytes spelled in the path); such a
// path gets an explicit format, which makes avrdude take all of it as the file name.
namespace FileOperand {

// "memory:w:path", or "memory:w:path:a" (format detected from the file) when the path holds ':'.
QString imageWrite(const QString &memory, const QString &path);
// The same with "v": compare the memory with the file, write nothing.
QString imageVerify(const QString &memory, const QString &path);
// avrdude reads standard input for this path instead of a file.
bool isStandardStream(const QString &path);

} // namespace FileOperand
