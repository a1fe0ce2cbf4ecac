#pragma once

#include "platform/refusal.h"

#include <QString>

// How batch mode prints a refusal: one line, led by the field it concerns, so a script can tell
// the refusals apart ("flashkit: refused (hFuse): Invalid high fuse value. The text ...").
namespace BatchRefusal {

// The refusal as one line, ending in a newline; the informative text's line breaks become blanks.
// A refusal that names no field is put down to the session as a whole.
QString line(const Refusal &refusal);

} // namespace BatchRefusal
