/*
 * Moves values between a settings dictionary and the widgets of a binding table, choosing per
 * binding how a value is read and written. Each control is cast to the widget type its kind
 * implies, so a binding's kind must match the control it holds. show and store are one-shot passes
 * over the table. storeEdits instead leaves connections that keep writing text edits into the
 * dictionary afterwards.
 */
#include "controlbindings.h"

#include "model/sessionsettings.h"
#include "platform/popup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

ControlBindings::ControlBindings(std::vector<Binding> bindings)
    : m_bindings(std::move(bindings))
{}

void ControlBindings::show(const QVariantMap &dictionary) const
{
    for (const Binding &binding : m_bindings) {
        switch (binding.kind) {
        case Binding::Kind::Text:
            static_cast<QLineEdit *>(binding.control)
                    ->setText(SessionSettings::stringValue(dictionary, binding.key));
            break;
        case Binding::Kind::Title:
            PopUp::selectByTitle(static_cast<QComboBox *>(binding.control),
                                 SessionSettings::stringValue(dictionary, binding.key));
            break;
        case Binding::Kind::Check:
        // Check and Flag show alike: an absent key reads as unchecked.
        case Binding::Kind::Flag:
            static_cast<QCheckBox *>(binding.control)
                    ->setChecked(SessionSettings::boolValue(dictionary, binding.key, false));
            break;
        }
    }
}

void ControlBindings::store(QVariantMap &dictionary) const
{
    for (const Binding &binding : m_bindings) {
        switch (binding.kind) {
        case Binding::Kind::Text:
            dictionary.insert(binding.key, static_cast<QLineEdit *>(binding.control)->text());
            break;
        case Binding::Kind::Title:
            // With nothing selected, the binding's alternative is stored, or an empty string when
            // it has none.
            dictionary.insert(binding.key,
                              PopUp::selectedTitle(static_cast<QComboBox *>(binding.control))
                                      .value_or(binding.alternative ? *binding.alternative
                                                                    : QString()));
            break;
        case Binding::Kind::Check: {
            const bool checked = static_cast<QCheckBox *>(binding.control)->isChecked();
            // A value of another kind that reads as the same state ("YES") is kept as it is, so
            // that an untouched session stays unchanged.
            const bool readsTheSame = dictionary.contains(binding.key)
                                      && SessionSettings::boolValue(dictionary,
                                                                    binding.key,
                                                                    !checked)
                                                 == checked;
            // Passing !checked as the fallback means that a present value which falls back to it
            // never reads the same, so it is replaced; an absent key is always written. Example:
            // the file holds "YES" and the box is checked, so it reads true and is left alone.
            if (!readsTheSame)
                dictionary.insert(binding.key, checked);
            break;
        }
        case Binding::Kind::Flag:
            // Off removes the key rather than storing false, so a file that never had it is
            // written back without it.
            if (static_cast<QCheckBox *>(binding.control)->isChecked())
                dictionary.insert(binding.key, true);
            else
                dictionary.remove(binding.key);
            break;
        }
    }
}

void ControlBindings::storeEdits(QObject *context, QVariantMap &dictionary) const
{
    for (const Binding &binding : m_bindings) {
        // Only Text bindings get connections; the other kinds reach the dictionary only through
        // store.
        if (binding.kind != Binding::Kind::Text)
            continue;
        QObject::connect(static_cast<QLineEdit *>(binding.control),
                         &QLineEdit::textEdited,
                         context,
                         [&dictionary, key = binding.key](const QString &text) {
                             // textEdited fires for user edits and not for setText, so show never
                             // triggers a write. The connection ends with context, and the
                             // dictionary is held by reference.
                             dictionary.insert(key, text);
                         });
    }
}
