#include "gateddialogs.h"

#include "serial/porteventgate.h"

GatedDialogs::GatedDialogs(Dialogs &dialogs, PortEventGate &gate)
    : m_dialogs(dialogs)
    , m_gate(gate)
{}

void GatedDialogs::alert(const QString &message, const QString &informative)
{
    PortEventGate::Hold hold(m_gate);
    m_dialogs.alert(message, informative);
}

void GatedDialogs::alertWithDetails(const QString &message,
                                    const QString &informative,
                                    const QString &details)
{
    PortEventGate::Hold hold(m_gate);
    m_dialogs.alertWithDetails(message, informative, details);
}

bool GatedDialogs::confirm(const QString &message,
                           const QString &informative,
                           const QString &acceptText)
{
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.confirm(message, informative, acceptText);
}

Dialogs::CloseAnswer GatedDialogs::askToSave(const QString &message)
{
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.askToSave(message);
}

std::optional<QString> GatedDialogs::chooseOpenPath(const OpenOptions &options)
{
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.chooseOpenPath(options);
}

std::optional<QString> GatedDialogs::chooseSavePath(const QString &title,
                                                    const QString &extension,
                                                    const QString &proposedName)
{
    PortEventGate::Hold hold(m_gate);
    return m_dialogs.chooseSavePath(title, extension, proposedName);
}
