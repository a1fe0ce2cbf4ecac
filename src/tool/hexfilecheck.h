#pragma once

#include <QString>

// Checks that a file avrdude wrote in Intel hex is whole: avrdude does not check its own writes,
// so a full disk leaves a cut-off file behind and still reports success.
namespace HexFileCheck {

// Empty when the file is a complete Intel hex file: every line a record whose length and checksum
// agree, and the end record last. Otherwise what is wrong with it, for the console.
QString problem(const QString &path);

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigit(char c);

} // namespace HexFileCheck
