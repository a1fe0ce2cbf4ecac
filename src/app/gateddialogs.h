#pragma once

#include "platform/dialogs.h"

class PortEventGate;

// The dialogs of the application with the hot-plug gate held while each is open: a modal alert or
// panel runs its own event loop, and a port event must not be handled inside it.
class GatedDialogs : public Dialogs
{
public:
    // Both outlive this object.
    GatedDialogs(Dialogs &dialogs, PortEventGate &gate);

    void alert(const QString &message, const QString &informative) override;
    void alertWithDetails(const QString &message,
                          const QString &informative,
                          const QString &details) override;
    bool confirm(const QString &message,
                 const QString &informative,
                 const QString &acceptText) override;
    CloseAnswer askToSave(const QString &message) override;
    std::optional<QString> chooseOpenPath(const OpenOptions &options) override;
    std::optional<QString> chooseSavePath(const QString &title,
                                          const QString &extension,
                                          const QString &proposedName) override;

private:
    Dialogs &m_dialogs;
    PortEventGate &m_gate;
};
