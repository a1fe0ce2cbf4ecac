#pragma once

#include <QString>

#include <optional>
#include <span>

// The programmer and part catalogues: constant rows of an avrdude identifier and the title the user
// sees. A row with an empty title is a menu separator; it still takes one menu index.
struct CatalogueRow
{
    const char *identifier; // nullptr only in the programmer table's end row
    const char *title;
};

namespace Catalogues {

// The 46 shown programmer rows (the end row is not part of this span).
std::span<const CatalogueRow> programmer();
// The programmer table including its end row, whose two strings are absent.
std::span<const CatalogueRow> programmerWithEndRow();
// The 113 part rows.
std::span<const CatalogueRow> part();

// The identifier of the row at a menu's selected index, or nothing for a negative index, a
// separator, the end row, or an index past the end.
std::optional<QString> identifierAt(std::span<const CatalogueRow> rows, int index);
// Row index of a title, or -1.
int indexOfTitle(std::span<const CatalogueRow> rows, const QString &title);

} // namespace Catalogues
