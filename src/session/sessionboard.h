#pragma once

#include "model/catalogues.h"
#include "tool/runverdict.h"
#include "tool/toolcatalogue.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <future>
#include <memory>
#include <optional>

class Dialogs;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QLineEdit;
class QPushButton;
class SessionRuns;

// What the session knows about the board beyond the built-in catalogues: the programmer presets
// and speed, the programmers and parts of the installed avrdude below the built-in rows (read on
// first use of a menu, never at start-up), type-to-filter search in both menus, and the part
// detected from the device's signature.
namespace Ui {
class SessionWindow;
}

class SessionBoard : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        QComboBox *programmerMenu = nullptr;
        QComboBox *partMenu = nullptr;
        QLineEdit *programmerSearch = nullptr;
        QLineEdit *partSearch = nullptr;
        QLineEdit *speedField = nullptr;
        QLineEdit *bitClockField = nullptr;
        QPushButton *detectButton = nullptr;
        // The everyday switches.
        QCheckBox *eraseBox = nullptr;
        QCheckBox *noVerifyBox = nullptr;
        QCheckBox *verifyOnlyBox = nullptr;
        QSpinBox *verbositySpin = nullptr;
        Dialogs *dialogs = nullptr;
        QVariantMap *dictionary = nullptr; // the session's, which edits reach at once
        std::function<QString()> toolPath;
        // A line of news for the console and the status line.
        std::function<void(const QString &)> say;
    };
    // Everything in parts outlives this object.
    explicit SessionBoard(Parts parts, QObject *parent = nullptr);
    // On the session window's own controls.
    static std::unique_ptr<SessionBoard> forWindow(Ui::SessionWindow *ui,
                                                   Dialogs *dialogs,
                                                   QVariantMap *dictionary,
                                                   std::function<QString()> toolPath,
                                                   std::function<void(const QString &)> say);
    ~SessionBoard() override;

    // After the menus have been filled from the built-in rows and the stored titles selected:
    // appends the presets (and avrdude's rows once read), and selects a stored title that only
    // those hold, reading avrdude's catalogue when the file names an entry of it.
    void show(const QVariantMap &dictionary);
    // The speed field and the switches into the dictionary, each absent when empty or off.
    void store(QVariantMap &dictionary) const;
    // The run requests Detect goes to, and whose verdicts name the device's part.
    void setRuns(SessionRuns *runs);

    // The speed a run uses: the field's text, else the selected preset's speed, else empty.
    QString speed() const;
    // avrdude's catalogue, read now when it has not been read (blocking, a fraction of a second).
    std::shared_ptr<const ToolCatalogue> catalogueNow();
    bool catalogueShown() const { return m_catalogueShown; }
    // The parts of the catalogue that carry a signature, as titles of the part menu ("ATmega328P").
    QStringList partTitlesWithSignature(const QByteArray &signature);

    // Runs that the board takes care of (the verdict of a Detect run selects the part).
    void detect();
    void verdictReady(const RunVerdict &verdict);

signals:
    // avrdude's rows have been added to both menus.
    void catalogueAdded();

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void requestCatalogue();
    void catalogueRead(const std::shared_ptr<const ToolCatalogue> &catalogue);
    void addCatalogue(const ToolCatalogue &catalogue);
    void appendPresets();
    void selectStored(QComboBox *menu, const QString &key, QString &unknown);
    void setUpSearch(QLineEdit *search, QComboBox *menu);
    void completeSearch(QLineEdit *search);
    void updateSpeedHint();
    void speedEdited(const QString &text);
    void storeSwitches(QVariantMap &dictionary) const;
    // The identifier key of a menu whose entry the user has just chosen: avrdude's id when the
    // entry is one of avrdude's list, absent for a built-in row or a preset.
    void storeIdentifier(QComboBox *menu);
    QString selectedPartIdentifier() const;
    void partOnBoard(const QByteArray &signature, bool selectIt);

    Parts m_parts;
    std::optional<std::shared_future<std::shared_ptr<const ToolCatalogue>>> m_future;
    std::shared_ptr<const ToolCatalogue> m_catalogue;
    bool m_catalogueShown = false;
    QString m_unknownProgrammer; // a stored title that no entry has
    QString m_unknownPart;
    // A stored title that avrdude now words otherwise, its entry found by the identifier kept
    // beside it (or in it): while that entry stays chosen, the file keeps its own title, so an
    // upgrade of avrdude alone does not change the session.
    struct KeptTitle
    {
        int index = -1;
        QString title;
    };
    KeptTitle m_keptProgrammer;
    KeptTitle m_keptPart;
    SessionRuns *m_runs = nullptr;
    bool m_detectRequested = false; // Detect asked for a run that has not come back yet
    bool m_detecting = false;       // the next verdict is a Detect run's
};
