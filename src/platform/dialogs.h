#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Everything that asks the user something: alerts, the close question and the file panels.
// The program uses the Qt implementation; tests script the answers.
class Dialogs
{
public:
    enum class CloseAnswer { Save, DontSave, Cancel };

    struct OpenOptions
    {
        bool chooseDirectories = false;
        bool chooseFiles = true;
        bool createDirectories = false;
        QStringList extensions; // empty: any file
    };

    virtual ~Dialogs() = default;

    // A modal alert with a single "OK" button.
    virtual void alert(const QString &message, const QString &informative) = 0;
    // The same alert with details below it, for a reason too precise for the alert's own text.
    virtual void alertWithDetails(const QString &message,
                                  const QString &informative,
                                  const QString &details)
    {
        alert(message, details.isEmpty() ? informative : informative + u'\n' + details);
    }
    // A warning the user must confirm: true for the accepting button (titled accept), false for
    // "Cancel". Without an implementation nothing is confirmed.
    virtual bool confirm(const QString &message, const QString &informative, const QString &accept)
    {
        (void)message;
        (void)informative;
        (void)accept;
        return false;
    }
    // "Save" / "Don't Save" / "Cancel".
    virtual CloseAnswer askToSave(const QString &message) = 0;
    // An absolute path, or nothing when the user cancels.
    virtual std::optional<QString> chooseOpenPath(const OpenOptions &options) = 0;
    virtual std::optional<QString> chooseSavePath(const QString &title,
                                                  const QString &extension,
                                                  const QString &proposedName)
            = 0;
};
