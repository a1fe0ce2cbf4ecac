/*
 * Carries a port pop-up's selected title across a rebuild: the constructor reads it, restore
 * selects it again or reports it as vanished, and two fixed refusals word a vanished serial or
 * terminal port.
 */
#include "portmenuchoice.h"

#include "platform/popup.h"

#include <QComboBox>

PortMenuChoice::PortMenuChoice(const QComboBox *menu)
    : m_selected(PopUp::selectedTitle(menu))
{}

std::optional<QString> PortMenuChoice::restore(QComboBox *menu, const QString &kept) const
{
    if (!m_selected) {
        // Also clears the selection that filling an empty pop-up makes on its own.
        PopUp::selectByTitle(menu, kept);
        return std::nullopt;
    }
    PopUp::selectByTitle(menu, *m_selected);
    // A negative index means the saved title is no longer listed; it is returned so the caller can
    // keep it until the port returns.
    if (menu->currentIndex() >= 0)
        return std::nullopt;
    return m_selected;
}

Refusal PortMenuChoice::serialPortDisappeared()
{
    return {QStringLiteral("Selected serial Port disappeared."),
            QStringLiteral("Please select a different port in the Serial Port popup menu in the "
                           "Port tab.")};
}

Refusal PortMenuChoice::terminalPortDisappeared()
{
    return {QStringLiteral("Selected terminal Port disappeared."),
            QStringLiteral("Please select a different port in the Terminal Port popup menu in the "
                           "Terminal tab.")};
}
