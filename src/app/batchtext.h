#pragma once

#include <QString>

// Names in batch mode's output. A port's name, a file's path or a pattern from the session comes
// from the user or the system and may hold any character; batch mode prints one board, one
// message a line, so a name must never start a line of its own.
namespace BatchText {

// The name with every control character (line breaks, tabs, escape sequences; the Unicode line
// and paragraph separators too) and the backslash written as a backslash escape: "\n", "\r",
// "\t", "\\", "\x1B", "\u2028". A name without them comes back unchanged.
QString printable(const QString &name);

} // namespace BatchText
