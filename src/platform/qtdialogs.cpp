/*
 * Builds each dialog on the stack, parented to the application's active window, and runs it with
 * exec. Each call therefore blocks until the user answers. Alerts and confirmations are warning
 * message boxes with trimmed informative text, and the close question is a question box. The file
 * panels turn the chosen entry into an absolute path and give nothing when cancelled.
 */
#include "qtdialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

void QtDialogs::alert(const QString &message, const QString &informative)
{
    // Goes through alertWithDetails with empty details, so both alerts share one box, and no
    // detailed-text area appears.
    alertWithDetails(message, informative, QString());
}

void QtDialogs::alertWithDetails(const QString &message,
                                 const QString &informative,
                                 const QString &details)
{
    QMessageBox box(QApplication::activeWindow());
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informative.trimmed());
    // The details go into the box's expandable detailed-text area instead of being joined to the
    // informative text as the base class does.
    if (!details.isEmpty())
        box.setDetailedText(details);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

bool QtDialogs::confirm(const QString &message, const QString &informative, const QString &accept)
{
    QMessageBox box(QApplication::activeWindow());
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informative.trimmed());
    QPushButton *accepting = box.addButton(accept, QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    // A slip of the Return key must not write what the warning is about.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Any ending other than a click on the accepting button, Escape included, gives false.
    return box.clickedButton() == accepting;
}

Dialogs::CloseAnswer QtDialogs::askToSave(const QString &message)
{
    QMessageBox box(QApplication::activeWindow());
    box.setIcon(QMessageBox::Question);
    box.setText(message);
    QPushButton *save = box.addButton(QObject::tr("Save"), QMessageBox::AcceptRole);
    QPushButton *dontSave = box.addButton(QObject::tr("Don't Save"), QMessageBox::DestructiveRole);
    box.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    // Return saves. Escape reaches the reject-role Cancel button, so it falls through to Cancel
    // below.
    box.setDefaultButton(save);
    box.exec();
    if (box.clickedButton() == save)
        return CloseAnswer::Save;
    if (box.clickedButton() == dontSave)
        return CloseAnswer::DontSave;
    return CloseAnswer::Cancel;
}

std::optional<QString> QtDialogs::chooseOpenPath(const OpenOptions &options)
{
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A folder panel is used only when folders but not files are asked for. Any other combination,
    // both included, opens a panel for one existing file.
    if (options.chooseDirectories && !options.chooseFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        // ReadOnly keeps the panel from creating folders unless createDirectories is set.
        dialog.setOption(QFileDialog::ReadOnly, !options.createDirectories);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
        if (!options.extensions.isEmpty()) {
            QStringList globs;
            for (const QString &extension : options.extensions)
                globs << QStringLiteral("*.") + extension;
            // For example, the extensions hex and eep become the filter "*.hex *.eep".
            dialog.setNameFilter(globs.join(QLatin1Char(' ')));
        }
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
}

std::optional<QString> QtDialogs::chooseSavePath(const QString &title,
                                                 const QString &extension,
                                                 const QString &proposedName)
{
    QFileDialog dialog(QApplication::activeWindow(), title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(extension);
    dialog.setNameFilter(QStringLiteral("*.") + extension);
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    QString path = QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
    // A name without the suffix gets it appended. With extension avr, "board" becomes "board.avr"
    // and "board.txt" becomes "board.txt.avr".
    if (!path.endsWith(QLatin1Char('.') + extension))
        path += QLatin1Char('.') + extension;
    return path;
}
