#pragma once

#include "platform/refusal.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class Dialogs;
class QMainWindow;
class SessionDocument;
class SessionHost;

// Writes a session to its file when the user saves it, and asks what to keep before the session
// ends; the window frames are kept in the file with the settings.
class SessionSaver
{
public:
    struct Parts
    {
        SessionDocument *document = nullptr;
        Dialogs *dialogs = nullptr;
        SessionHost *host = nullptr; // may be none
        QMainWindow *window = nullptr;
        // The terminal window, or none while it has not been made (its stored frame then stays).
        std::function<QMainWindow *()> terminalWindow;
        // Brings what the controls show into the document's dictionary.
        std::function<void()> collect;
    };
    // Everything in parts outlives this object.
    explicit SessionSaver(Parts parts);

    bool save(); // false (after an alert) when the file could not be written
    // An untitled session asks where.
    void saveOrAskWhere();
    enum class SaveAsOutcome { Saved, Cancelled, Failed };
    SaveAsOutcome saveAs();
    SaveAsOutcome saveTo(const QString &path);

    struct EndDecision
    {
        bool save = false; // "Save"; otherwise unchanged or "Don't Save"
        QString path;      // where an untitled session saves
    };
    // Nothing when the user cancelled, at the question or in the save panel that follows "Save".
    std::optional<EndDecision> askToEnd();
    // Writes what the decision asks for; false (after an alert) when a write failed.
    bool end(const EndDecision &decision);

private:
    bool refused(const std::optional<Refusal> &refusal);
    std::optional<QString> chooseSavePath();
    void storeFrames(QVariantMap &dictionary) const;

    Parts m_parts;
};
