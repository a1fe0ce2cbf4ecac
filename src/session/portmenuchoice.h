#pragma once

#include "platform/refusal.h"

#include <QString>

#include <optional>

class QComboBox;

// A port pop-up's choice across a rebuild after the ports changed: the title selected before is
// selected again; a pop-up without a selection takes back the port the session keeps for it.
class PortMenuChoice
{
public:
    // Reads the selection; call before the pop-up is rebuilt.
    explicit PortMenuChoice(const QComboBox *menu);

    // After the rebuild. A pop-up that had no selection selects the kept title if it is listed.
    // Returns the title of a selected port that has vanished: the pop-up is then left without a
    // selection, and the caller keeps that title so the port is selected again when it returns.
    std::optional<QString> restore(QComboBox *menu, const QString &kept) const;

    static Refusal serialPortDisappeared();
    static Refusal terminalPortDisappeared();

private:
    std::optional<QString> m_selected;
};
