/*
 * Wraps another Dialogs so that each dialog holds the port-event gate while it is open and alerts
 * never open inside one another. A Showing object counts open dialogs in m_depth. Alerts asked for
 * while the count is non-zero wait in a queue, which the last dialog to close shows one at a time
 * in a loop. Callbacks given to whenNoneShowing wait in a second queue that runs only once no
 * alert waits, and m_draining keeps that loop from starting again inside itself.
 */
#include "gateddialogs.h"

#include "serial/porteventgate.h"

#include <QScopeGuard>

GatedDialogs::GatedDialogs(Dialogs &dialogs, PortEventGate &gate)
    : m_dialogs(dialogs)
    , m_gate(gate)
{}

GatedDialogs::Showing::Showing(GatedDialogs &dialogs)
    : m_dialogs(dialogs)
{
    ++m_dialogs.m_depth;
}

GatedDialogs::Showing::~Showing()
{
    // Only the outermost dialog's close starts a drain, and not while a drain is already running,
    // since that loop picks up the next alert itself.
    if (--m_dialogs.m_depth == 0 && !m_dialogs.m_draining)
        m_dialogs.showPendingAlerts();
}

void GatedDialogs::alert(const QString &message, const QString &informative)
{
    alertWithDetails(message, informative, QString());
}

void GatedDialogs::alertWithDetails(const QString &message,
                                    const QString &informative,
                                    const QString &details)
{
    // An alert is merged only with the last waiting one: A, B, A stays three alerts, while A, A
    // becomes one alert with both details joined by a blank line.
    if (!m_pendingAlerts.empty()) {
        PendingAlert &last = m_pendingAlerts.back();
        if (last.message == message && last.informative == informative) {
            if (!details.isEmpty())
                last.details += (last.details.isEmpty() ? QString() : QStringLiteral("\n\n"))
                                + details;
            return;
        }
    }
    m_pendingAlerts.push_back({message, informative, details});
    // Inside an open dialog or a running drain, the alert just waits.
    if (m_depth == 0 && !m_draining)
        showPendingAlerts();
}

void GatedDialogs::showPendingAlerts()
{
    // One at a time, in a loop rather than from inside each other; what waited for the dialogs
    // to close runs once no alert is left.
    m_draining = true;
    const auto done = qScopeGuard([this] { m_draining = false; });
    // Alerts come first, then callbacks; an alert queued by a callback is shown before the next
    // callback runs.
    while (m_depth == 0) {
        if (!m_pendingAlerts.empty()) {
            // The alert is copied and popped before it is shown, so an alert asked for from inside
            // its event loop lands behind it.
            const PendingAlert next = m_pendingAlerts.front();
            m_pendingAlerts.pop_front();
            // Showing raises the count for this alert, so alerts asked for during it wait; its
            // close does not start a drain because m_draining is set.
            Showing showing(*this);
            PortEventGate::Hold hold(m_gate);
            if (next.details.isEmpty())
                m_dialogs.alert(next.message, next.informative);
            else
                m_dialogs.alertWithDetails(next.message, next.informative, next.details);
        } else if (!m_afterDialogs.empty()) {
            // The callback is moved out and popped before the call, so a callback that queues
            // another one does not touch the entry that is running.
            const std::function<void()> what = std::move(m_afterDialogs.front());
            m_afterDialogs.pop_front();
            what();
        } else {
            break;
        }
    }
}

void GatedDialogs::whenNoneShowing(std::function<void()> what)
{
    // The callback runs now only when nothing is open, being drained or waiting; otherwise it
    // queues behind the alerts.
    if (m_depth == 0 && !m_draining && m_pendingAlerts.empty()) {
        what();
        return;
    }
    m_afterDialogs.push_back(std::move(what));
}

bool GatedDialogs::confirm(const QString &message,
                           const QString &informative,
                           const QString &acceptText)
{
    // Questions and panels open at once, even when alerts wait, because their answer is needed
    // now; alerts asked for during them wait until they close.
    Showing showing(*this);
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.confirm(message, informative, acceptText);
}

Dialogs::CloseAnswer GatedDialogs::askToSave(const QString &message)
{
    Showing showing(*this);
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.askToSave(message);
}

std::optional<QString> GatedDialogs::chooseOpenPath(const OpenOptions &options)
{
    Showing showing(*this);
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.chooseOpenPath(options);
}

std::optional<QString> GatedDialogs::chooseSavePath(const QString &title,
                                                    const QString &extension,
                                                    const QString &proposedName)
{
    Showing showing(*this);
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.chooseSavePath(title, extension, proposedName);
}
