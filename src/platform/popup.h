#pragma once

#include <QString>

#include <optional>

class QComboBox;

// Pop-up button semantics on a QComboBox: separators keep index = row, -1 is "no selection",
// and a title or tag that no item has leaves the pop-up without a selection.
namespace PopUp {

void addSeparator(QComboBox *menu);
bool isSeparator(const QComboBox *menu, int index);
void selectByTitle(QComboBox *menu, const QString &title);
void selectByTag(QComboBox *menu, int tag);
std::optional<QString> selectedTitle(const QComboBox *menu);
int tagOfSelectedItem(const QComboBox *menu); // 0 when nothing is selected
void addTaggedItem(QComboBox *menu, const QString &title, int tag);

} // namespace PopUp
