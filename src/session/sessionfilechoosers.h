#pragma once

#include <QCoreApplication>
#include <QString>

class Dialogs;
class QLineEdit;
class SessionDocument;

namespace Ui {
class SessionWindow;
}

// The session window's "Browse…" buttons: the image files and the dump folder chosen in the
// desktop's panel go into their field and the session's settings.
class SessionFileChoosers
{
    Q_DECLARE_TR_FUNCTIONS(SessionFileChoosers)
public:
    // Everything given outlives this object.
    SessionFileChoosers(Ui::SessionWindow *ui, SessionDocument &document, Dialogs &dialogs);

    void browseForHexFile();
    void browseForEepromFile();
    // A cancelled panel leaves the home folder ("~"), where dumps go by default.
    void browseForDownloadFolder();

private:
    void browseForField(QLineEdit *field, const QString &key, bool isDirectory);
    bool refusedByHexOnly(const QString &chosen, bool isDirectory);

    Ui::SessionWindow *m_ui;
    SessionDocument &m_document;
    Dialogs &m_dialogs;
};
