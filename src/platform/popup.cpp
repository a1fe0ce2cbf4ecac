/*
 * Makes a QComboBox behave like a pop-up button. Separators are inserted as real rows, so an
 * item's index stays its row, and each selector falls back to index -1 when nothing matches. Items
 * carry an integer tag in their item data, which selectByTag and tagOfSelectedItem read back.
 */
#include "popup.h"

#include <QComboBox>

namespace PopUp {

void addSeparator(QComboBox *menu)
{
    menu->insertSeparator(menu->count());
}

bool isSeparator(const QComboBox *menu, int index)
{
    return menu->itemData(index, Qt::AccessibleDescriptionRole).toString()
           == QLatin1String("separator");
}

void selectByTitle(QComboBox *menu, const QString &title)
{
    for (int i = 0; i < menu->count(); ++i) {
        if (!isSeparator(menu, i) && menu->itemText(i) == title) {
            menu->setCurrentIndex(i);
            return;
        }
    }
    menu->setCurrentIndex(-1);
}

void selectByTag(QComboBox *menu, int tag)
{
    for (int i = 0; i < menu->count(); ++i) {
        const QVariant data = menu->itemData(i);
        // Rows without data are skipped. An untagged row, whose toInt would give 0, therefore
        // never matches tag 0.
        if (data.isValid() && data.toInt() == tag) {
            menu->setCurrentIndex(i);
            return;
        }
    }
    menu->setCurrentIndex(-1);
}

std::optional<QString> selectedTitle(const QComboBox *menu)
{
    const int index = menu->currentIndex();
    if (index < 0 || isSeparator(menu, index))
        return std::nullopt;
    return menu->itemText(index);
}

int tagOfSelectedItem(const QComboBox *menu)
{
    const int index = menu->currentIndex();
    // A selected row with no data also gives 0, since toInt of an invalid QVariant is 0.
    return index < 0 ? 0 : menu->itemData(index).toInt();
}

void addTaggedItem(QComboBox *menu, const QString &title, int tag)
{
    menu->addItem(title, tag);
}

} // namespace PopUp
