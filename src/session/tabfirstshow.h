#pragma once

class QTabWidget;

// What the session window's tabs need only once they are seen, done the first time each tab is
// shown rather than when the window is made. A line edit marked in the form with the dynamic
// property "clearButtonWhenShown" gets its clear button then: the button's icon is looked up in
// the icon theme, whose index costs the first window a good part of its start-up, for fields on
// tabs that are not shown at open.
namespace TabFirstShow {

inline constexpr char clearButtonProperty[] = "clearButtonWhenShown";

// Finishes the current tab now and every other tab when it is first selected.
void install(QTabWidget *tabs);

} // namespace TabFirstShow
