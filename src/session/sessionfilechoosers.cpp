/*
 * Runs the session window's file and folder choosers. Each browse method hands a field and a
 * settings key to browseForField. That method opens the desktop's panel through Dialogs, narrows
 * it to .hex files while the hexOnly box is checked, and writes the result into both the
 * document's dictionary and the field. A file name without the .hex ending that the panel lets
 * through is refused with an alert before anything is written. The download folder then falls back
 * to "~" whenever its stored value ends up empty.
 */
#include "sessionfilechoosers.h"
#include "ui_sessionwindow.h"

#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "platform/dialogs.h"

#include <QFileInfo>

SessionFileChoosers::SessionFileChoosers(Ui::SessionWindow *ui,
                                         SessionDocument &document,
                                         Dialogs &dialogs)
    : m_ui(ui)
    , m_document(document)
    , m_dialogs(dialogs)
{}

void SessionFileChoosers::browseForField(QLineEdit *field, const QString &key, bool isDirectory)
{
    Dialogs::OpenOptions options;
    options.chooseDirectories = isDirectory;
    // Folders can be created from the panel only when it chooses a folder; a file panel chooses
    // files only.
    options.chooseFiles = !isDirectory;
    options.createDirectories = isDirectory;
    // The filter is set for folder panels too; refusedByHexOnly never refuses a folder.
    if (m_ui->hexOnly->isChecked())
        options.extensions = {QStringLiteral("hex")};
    const std::optional<QString> chosen = m_dialogs.chooseOpenPath(options);
    // Only a refusal returns early, so only a refusal leaves the field and the dictionary as they
    // were.
    if (chosen && refusedByHexOnly(*chosen, isDirectory))
        return;
    // A cancelled panel gives no path, and the empty string then goes into both the dictionary and
    // the field.
    const QString value = chosen.value_or(QString());
    m_document.dictionary().insert(key, value);
    field->setText(value);
}

bool SessionFileChoosers::refusedByHexOnly(const QString &chosen, bool isDirectory)
{
    // The desktop's chooser only lists by extension; a name typed into it passes unchecked.
    // Case is ignored, as in the chooser's own listing.
    if (isDirectory || !m_ui->hexOnly->isChecked()
        || chosen.endsWith(QStringLiteral(".hex"), Qt::CaseInsensitive))
        return false;
    m_dialogs.alert(tr("“%1” is not a .hex file.").arg(QFileInfo(chosen).fileName()),
                    tr("“Offer only .hex files” is on, so only a file whose name ends "
                       "in “.hex” can be chosen. The field keeps its previous value.\n\n"
                       "Turn the box off to choose a file of another kind."));
    return true;
}

void SessionFileChoosers::browseForHexFile()
{
    browseForField(m_ui->hexFileField, SessionKeys::hexPath, false);
}

void SessionFileChoosers::browseForEepromFile()
{
    browseForField(m_ui->eepromFileField, SessionKeys::eepromPath, false);
}

void SessionFileChoosers::browseForDownloadFolder()
{
    browseForField(m_ui->downloadDirectory, SessionKeys::downloadFolder, true);
    // The stored value is checked after browseForField has written it, so any empty result becomes
    // "~" in the dictionary and the field alike.
    if (SessionSettings::stringValue(m_document.dictionary(), SessionKeys::downloadFolder)
                .isEmpty()) {
        m_document.dictionary().insert(SessionKeys::downloadFolder, QStringLiteral("~"));
        m_ui->downloadDirectory->setText(QStringLiteral("~"));
    }
}
