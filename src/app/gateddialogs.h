#pragma once

#include "platform/dialogs.h"

#include <deque>
#include <functional>

class PortEventGate;

// The dialogs of the application with the hot-plug gate held while each is open: a modal alert or
// panel runs its own event loop, and a port event must not be handled inside it.
//
// Alerts never nest. An alert asked for while a dialog is open (a file handed over by a later
// launch arrives inside the open alert's event loop) waits and is shown once that dialog has
// closed; alerts that wait with the same message and informative text are shown as one, their
// details listed together. Without this, each hand-over opened its alert inside the previous one
// until the stack overflowed.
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

    // True while an alert, question or panel is open.
    bool isShowing() const { return m_depth > 0; }
    // Runs what at once when no dialog is open, else once the open dialog and the alerts waiting
    // after it have been answered.
    void whenNoneShowing(std::function<void()> what);

private:
    struct PendingAlert
    {
        QString message;
        QString informative;
        QString details;
    };
    // Counts an open dialog for as long as it lives.
    class Showing
    {
    public:
        explicit Showing(GatedDialogs &dialogs);
        ~Showing();

    private:
        GatedDialogs &m_dialogs;
    };
    void showPendingAlerts();

    Dialogs &m_dialogs;
    PortEventGate &m_gate;
    int m_depth = 0;
    bool m_draining = false; // the waiting alerts are being shown
    std::deque<PendingAlert> m_pendingAlerts;
    std::deque<std::function<void()>> m_afterDialogs;
};
