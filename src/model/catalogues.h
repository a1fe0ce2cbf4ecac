#pragma once

#include <QList>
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

// A menu entry after the built-in rows: a programmer preset or a row of avrdude's own catalogue.
// An empty title makes it a separator, which takes one menu index as the built-in ones do.
struct AppendedRow
{
    QString identifier;
    QString title;
    int speed = 0; // a preset's programmer speed in bit/s; 0: avrdude's default
};
using AppendedRows = QList<AppendedRow>;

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

// The rows that follow the programmer rows in the programmer menu: a separator, then boards whose
// bootloader talks at a speed of its own.
const AppendedRows &programmerPresets();
// A separator, then the entries of avrdude's own catalogue ({identifier, description}) that the
// built-in rows and the rows already appended do not name. A title is the description; when that
// is taken (or withIdentifier is set), the identifier in brackets follows it.
AppendedRows toolRows(std::span<const CatalogueRow> rows,
                      const AppendedRows &appended,
                      const QList<std::pair<QString, QString>> &entries,
                      bool withIdentifier);

// The appended row at a menu index past the built-in rows, or nothing.
const AppendedRow *appendedAt(std::span<const CatalogueRow> rows,
                              const AppendedRows &appended,
                              int index);
// The identifier at a menu index over the built-in and the appended rows, as identifierAt.
std::optional<QString> identifierAt(std::span<const CatalogueRow> rows,
                                    const AppendedRows &appended,
                                    int index);
// The menu index of a title over both, or -1.
int indexOfTitle(std::span<const CatalogueRow> rows,
                 const AppendedRows &appended,
                 const QString &title);

} // namespace Catalogues
