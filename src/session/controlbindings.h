#pragma once

#include <QString>
#include <QVariantMap>

#include <vector>

class QObject;
class QWidget;

// The session window's controls, each bound to one key of the settings dictionary. The one table
// drives showing a dictionary, storing the controls into it, and storing edits as they are made.
class ControlBindings
{
public:
    struct Binding
    {
        // QLineEdit, QComboBox, QCheckBox; Flag is a QCheckBox for a key that older files lack:
        // stored as true when on and absent when off, so that such a file opens unchanged.
        enum class Kind { Text, Title, Check, Flag };
        QWidget *control;
        QString key;
        Kind kind;
        const QString *alternative; // Title: stored when nothing is selected (null: empty)
    };

    ControlBindings() = default;
    explicit ControlBindings(std::vector<Binding> bindings);

    // A Title control must have its items before it is shown.
    void show(const QVariantMap &dictionary) const;
    void store(QVariantMap &dictionary) const;
    // Every edit of a text field reaches the dictionary at once. Only edits count, so a value of
    // another kind that a file holds stays until the user changes it. The dictionary and the
    // context must outlive the controls' connections.
    void storeEdits(QObject *context, QVariantMap &dictionary) const;

private:
    std::vector<Binding> m_bindings;
};
