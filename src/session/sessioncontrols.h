#pragma once

#include "model/catalogues.h"
#include "model/linesettings.h"
#include "serial/portregistry.h"
#include "tool/board.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <span>

class PortDetailsSource;
class QComboBox;
class QRect;
class QWidget;

// The session window's controls as views of settings: catalogue menus, the terminal's
// line-setting menus with their tags, and window frames.
namespace SessionControls {

// One entry per row, a separator line for a separator row, so that menu index = row index.
void fillFromCatalogue(QComboBox *menu, std::span<const CatalogueRow> rows);
// Appends rows after the items a menu has: a separator for a row without a title, otherwise an item
// that carries the row's identifier and speed.
void appendRows(QComboBox *menu, const AppendedRows &rows);
// The speed of the preset at a menu index; 0 for any other item.
int presetSpeedAt(const QComboBox *menu, int index);
// The rows appended to a menu after its first builtInCount items.
AppendedRows appendedRows(const QComboBox *menu, int builtInCount);
// The programmer and part the menus have chosen, by avrdude's ids, and the speed the run takes
// (the typed text, else the chosen preset's); the port is left to the caller.
Board chosenBoard(const QComboBox *programmerMenu,
                  const QComboBox *partMenu,
                  const QString &typedSpeed);
// Selects the item tagged value / divisor; nothing when there is no value or no such tag.
void selectTag(QComboBox *menu, std::optional<qint64> value, int divisor = 1);

// The items of the four line-setting menus: speeds (tag = speed / 100), data bits, parity
// (0 none, 1 odd, 2 even) and stop bits. The speed menu also takes any positive rate typed in.
void fillLineSettingMenus(QComboBox *baud, QComboBox *bits, QComboBox *parity, QComboBox *stopBits);
// The four menus as one value; a menu without a selection gives 0.
struct LineSettingMenus
{
    QComboBox *baud = nullptr;
    QComboBox *bits = nullptr;
    QComboBox *parity = nullptr;
    QComboBox *stopBits = nullptr;

    LineSettings settings() const;
    // A value no item is tagged with leaves its menu without a selection; a speed no item has
    // is shown as typed text, and read back from it.
    void select(const LineSettings &settings) const;
};

// Lets a menu whose entries change (ports, parts, programmers) keep the width of its longest
// entry. It starts as Qt's menus do, fitted to its entries when first shown, and follows them from
// the first change after its window is on screen: following them from the start would build the
// menu's popup list along with the window, one list per menu before the window can show.
void followEntriesWidth(QComboBox *menu);

// A port menu: the first count names of the port table, then the "(Dynamic)" item when asked for.
void fillPortMenu(QComboBox *menu, const QStringList &names, int count, bool withDynamic);
// Gives each port's entry of a filled port menu (entry i is ports[i]) the one-line description of
// what is behind it as its tooltip, and "(Dynamic)" a word on what it does, once the menu's list
// is first shown after this call; the details source must outlive the menu.
void describePortEntries(QComboBox *menu,
                         const QList<SerialPort> &ports,
                         PortDetailsSource &details);

// Gives the window the frame stored under key, when it parses and lies on a screen, fitted to the
// available area of the screen it lies on most (see fitFrame).
void restoreFrame(QWidget *window, const QVariantMap &dictionary, const QString &key);
// The frame shrunk to at most the available area and moved into it, so that the whole window can
// be reached; a frame that fits is kept as it is.
QRect fitFrame(const QRect &frame, const QRect &available);
QString frameOf(const QWidget *window);

} // namespace SessionControls
