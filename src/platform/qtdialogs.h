/*
 * Declares the desktop implementation of Dialogs. It overrides every virtual of the base,
 * including alertWithDetails and confirm, which have fallbacks there. The Qt boxes therefore
 * replace that joined-text alert and the always-false confirmation.
 */
#pragma once

#include "platform/dialogs.h"

// Dialogs as the desktop shows them: QMessageBox and QFileDialog, modal to the active window.
class QtDialogs : public Dialogs
{
public:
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
};
