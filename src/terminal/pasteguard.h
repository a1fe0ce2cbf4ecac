#pragma once

#include <QObject>

// Keeps a text edit from pasting while the clipboard holds no text: the paste shortcut is then
// swallowed. Some Qt builds crash inside the text edit's paste when no program owns the
// clipboard; install one on every text edit that may paste (it deletes itself with its parent):
//     edit->installEventFilter(new PasteGuard(edit));
class PasteGuard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the system clipboard holds text now.
    static bool clipboardHoldsText();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
