#pragma once

#include <QString>

// How batch mode prints a refusal: one line, led by the field it concerns, so a script can tell
// the refusals apart ("flashkit: refused (hFuse): Invalid high fuse value. The text ...").
namespace BatchRefusal {

// The session key (or setting) an alert's message is about.
QString fieldOf(const QString &message);
// The alert as one line, ending in a newline; the informative text's line breaks become blanks.
QString line(const QString &message, const QString &informative);

} // namespace BatchRefusal
