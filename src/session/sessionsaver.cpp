/*
 * Saves the session document to its file and settles what happens when the session ends. Writes
 * from the document that come back with a Refusal go through refused(), which shows an alert and
 * reports failure. askToEnd and end are used as a pair: askToEnd collects the controls, asks the
 * user, and picks a path for an untitled session, then end does the writing. The window frames are
 * written into whichever dictionary is about to be saved.
 */
#include "sessionsaver.h"

#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "session/sessioncontrols.h"
#include "session/sessionhost.h"

#include <QFileInfo>
#include <QMainWindow>

#include <utility>

SessionSaver::SessionSaver(Parts parts)
    : m_parts(std::move(parts))
{}

// Returns true, after alerting, when the write was refused.
bool SessionSaver::refused(const std::optional<Refusal> &refusal)
{
    if (refusal)
        m_parts.dialogs->alert(refusal->message, refusal->informative);
    return refusal.has_value();
}

void SessionSaver::storeFrames(QVariantMap &dictionary) const
{
    dictionary.insert(SessionKeys::windowFrame, SessionControls::frameOf(m_parts.window));
    // The terminal frame is stored only when a terminalWindow function is set and returns a
    // window; otherwise the stored frame stays as it was.
    if (const QMainWindow *terminal = m_parts.terminalWindow ? m_parts.terminalWindow() : nullptr)
        dictionary.insert(SessionKeys::terminalWindowFrame, SessionControls::frameOf(terminal));
}

std::optional<SessionSaver::EndDecision> SessionSaver::askToEnd()
{
    SessionDocument &document = *m_parts.document;
    // The controls are collected first so that hasUnsavedChanges compares what the window
    // currently shows.
    m_parts.collect();
    // An empty EndDecision has save false, so end() only refreshes the frames of a titled file.
    if (!document.hasUnsavedChanges())
        return EndDecision{};
    switch (m_parts.dialogs->askToSave(
            QStringLiteral("Do you want save changes made to %1?").arg(document.filename()))) {
    case Dialogs::CloseAnswer::Cancel:
        return std::nullopt;
    case Dialogs::CloseAnswer::DontSave:
        return EndDecision{};
    case Dialogs::CloseAnswer::Save:
        break;
    }
    EndDecision decision{true, QString()};
    if (document.untitled()) {
        // A cancelled save panel keeps the session as "Cancel" does: ending would lose the
        // changes the user has just asked to keep.
        const std::optional<QString> chosen = chooseSavePath();
        if (!chosen)
            return std::nullopt;
        decision.path = *chosen;
    }
    return decision;
}

bool SessionSaver::end(const EndDecision &decision)
{
    SessionDocument &document = *m_parts.document;
    // For an untitled session, saveTo uses the path chosen in askToEnd, and its outcome also
    // covers the alert for a failed write.
    if (decision.save) {
        storeFrames(document.dictionary());
        if (document.untitled())
            return saveTo(decision.path) == SaveAsOutcome::Saved;
        // A failed write keeps the session, so that the changes are not lost.
        return !refused(document.write(document.dictionary()));
    }
    // An untitled session that is not saved has no file to update.
    if (document.untitled())
        return true;
    // The file keeps the settings as last saved and takes the current window frames; a failure
    // here is only logged, since the user has chosen not to keep any change.
    storeFrames(document.savedDictionary());
    document.write(document.savedDictionary());
    return true;
}

bool SessionSaver::save()
{
    m_parts.collect();
    return !refused(m_parts.document->save());
}

void SessionSaver::saveOrAskWhere()
{
    if (m_parts.document->untitled())
        saveAs();
    else
        save();
}

// The file's last path component is offered as the suggested name.
std::optional<QString> SessionSaver::chooseSavePath()
{
    return m_parts.dialogs->chooseSavePath(QStringLiteral("Save avrdude"),
                                           QStringLiteral("flashkit"),
                                           QFileInfo(m_parts.document->filename()).fileName());
}

SessionSaver::SaveAsOutcome SessionSaver::saveAs()
{
    const std::optional<QString> chosen = chooseSavePath();
    if (!chosen)
        return SaveAsOutcome::Cancelled;
    return saveTo(*chosen);
}

SessionSaver::SaveAsOutcome SessionSaver::saveTo(const QString &path)
{
    SessionDocument &document = *m_parts.document;
    m_parts.collect();
    if (refused(document.saveAs(path)))
        return SaveAsOutcome::Failed;
    // The title and the recent-files list change only after a successful write; host may be null.
    m_parts.window->setWindowTitle(document.filename());
    if (m_parts.host)
        m_parts.host->addToRecentFiles(document.filename());
    return SaveAsOutcome::Saved;
}
