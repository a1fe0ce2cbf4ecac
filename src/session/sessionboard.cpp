/*
 * Binds the Board tab's programmer and part menus, their search fields, the speed and bit-clock
 * fields and the run switches to the session's dictionary, writing each user edit into it as it
 * happens. avrdude's own catalogue is read lazily: the first hover, focus, click or key on a menu
 * or search field starts the read, and its rows are appended when the read is delivered, or at
 * once through catalogueNow when a stored title or a signature lookup needs them. show fills the
 * controls from a dictionary and store writes them back. Detect does nothing until setRuns has
 * been called, which also ties each run's verdict to the part found on the board.
 */
#include "sessionboard.h"
#include "ui_sessionwindow.h"

#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "platform/popup.h"
#include "session/sessioncontrols.h"
#include "session/sessionruns.h"
#include "tool/arguments.h"
#include "tool/runchecks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>

namespace {

// Selects the entry a search found (a title the menu has), then empties the field.
void chooseFound(QLineEdit *search, QComboBox *menu, const QString &title)
{
    // Return in an empty field gives an empty title: nothing is chosen and the field keeps its
    // text.
    if (title.isEmpty())
        return;
    // Exact match only, so a partial title typed and confirmed with Return selects nothing; the
    // completer's popup supplies whole titles.
    const int index = menu->findText(title, Qt::MatchExactly);
    // A title the menu does not list, or one that lands on a separator row, is ignored, and the
    // field's text is left for the user to correct.
    if (index < 0 || PopUp::isSeparator(menu, index))
        return;
    menu->setCurrentIndex(index);
    // Emitted by hand because setCurrentIndex raises currentIndexChanged but not activated, and
    // activated is what the constructor connects to storeIdentifier, so a search pick is stored
    // like a pick from the menu.
    emit menu->activated(index);
    // Cleared once the completer has finished writing into the field.
    QTimer::singleShot(0, search, &QLineEdit::clear);
}

QString signatureText(const QByteArray &signature)
{
    // Hex bytes separated by spaces, upper case: the bytes 0xab, 0x01, 0x02 give "AB 01 02".
    return QString::fromLatin1(signature.toHex(' ')).toUpper();
}

} // namespace

// Parts is filled by position, so the widgets and callbacks here must follow the order of its
// fields.
std::unique_ptr<SessionBoard> SessionBoard::forWindow(Ui::SessionWindow *ui,
                                                      Dialogs *dialogs,
                                                      QVariantMap *dictionary,
                                                      std::function<QString()> toolPath,
                                                      std::function<void(const QString &)> say)
{
    return std::make_unique<SessionBoard>(Parts{ui->programmerMenu,
                                                ui->partNumberMenu,
                                                ui->programmerSearch,
                                                ui->partSearch,
                                                ui->speedField,
                                                ui->bitClockField,
                                                ui->detectButton,
                                                ui->eraseBox,
                                                ui->noVerifyBox,
                                                ui->verifyOnlyBox,
                                                ui->verbositySpin,
                                                dialogs,
                                                dictionary,
                                                std::move(toolPath),
                                                std::move(say)});
}

SessionBoard::SessionBoard(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
{
    // Reading avrdude's catalogue begins when the user reaches for a menu, not before.
    for (QWidget *widget : {static_cast<QWidget *>(m_parts.programmerMenu),
                            static_cast<QWidget *>(m_parts.partMenu),
                            static_cast<QWidget *>(m_parts.programmerSearch),
                            static_cast<QWidget *>(m_parts.partSearch)})
        widget->installEventFilter(this);
    // Return in a search field picks the typed title at once; the completer is added later, by
    // completeSearch, on first use.
    setUpSearch(m_parts.programmerSearch, m_parts.programmerMenu);
    setUpSearch(m_parts.partSearch, m_parts.partMenu);
    // textEdited rather than textChanged: show's setText does not write the loaded value back into
    // the dictionary, only the user's typing does.
    connect(m_parts.speedField, &QLineEdit::textEdited, this, &SessionBoard::speedEdited);
    connect(m_parts.bitClockField, &QLineEdit::textEdited, this, [this](const QString &text) {
        // Whitespace alone counts as empty and removes the key; any other text is stored
        // untrimmed.
        if (text.trimmed().isEmpty())
            m_parts.dictionary->remove(SessionKeys::bitClock);
        else
            m_parts.dictionary->insert(SessionKeys::bitClock, text);
    });
    // The speed placeholder and the bit-clock field follow the programmer whether the user or code
    // changed the selection.
    connect(m_parts.programmerMenu,
            &QComboBox::currentIndexChanged,
            this,
            &SessionBoard::updateSpeedHint);
    connect(m_parts.detectButton, &QPushButton::clicked, this, &SessionBoard::detect);
    // Only user picks, and the activated that chooseFound emits, store an identifier; selections
    // that show or addCatalogue make by code do not.
    for (QComboBox *menu : {m_parts.programmerMenu, m_parts.partMenu})
        connect(menu, &QComboBox::activated, this, [this, menu] { storeIdentifier(menu); });
    // What the user switches is what a run uses.
    for (QCheckBox *box : {m_parts.eraseBox, m_parts.noVerifyBox, m_parts.verifyOnlyBox})
        connect(box, &QCheckBox::toggled, this, [this] { storeSwitches(*m_parts.dictionary); });
    connect(m_parts.verbositySpin, &QSpinBox::valueChanged, this, [this] {
        storeSwitches(*m_parts.dictionary);
    });
}

void SessionBoard::storeSwitches(QVariantMap &dictionary) const
{
    // Each box with its key; a cleared box removes its key rather than store false, so the
    // dictionary holds only the switches that are on.
    const std::pair<QCheckBox *, const QString &> flags[] = {
            {m_parts.eraseBox, SessionKeys::chipErase},
            {m_parts.noVerifyBox, SessionKeys::noVerify},
            {m_parts.verifyOnlyBox, SessionKeys::verifyOnly},
    };
    for (const auto &[box, key] : flags) {
        if (box->isChecked())
            dictionary.insert(key, true);
        else
            dictionary.remove(key);
    }
    // Verbosity 0 removes the key; above 0 it is stored as a 64-bit integer.
    if (m_parts.verbositySpin->value() > 0)
        dictionary.insert(SessionKeys::verbosity, qint64(m_parts.verbositySpin->value()));
    else
        dictionary.remove(SessionKeys::verbosity);
}

SessionBoard::~SessionBoard() = default;

void SessionBoard::setRuns(SessionRuns *runs)
{
    m_runs = runs;
    // Detect sets m_detectRequested just before asking for the run; the next request that returns
    // clears it, and m_detecting then records whether that run really started, so the following
    // verdict counts as Detect's only if it did.
    connect(runs, &SessionRuns::requestReturned, this, [this] {
        if (std::exchange(m_detectRequested, false))
            m_detecting = m_runs->lastRequestStarted();
    });
    connect(runs, &SessionRuns::runEnded, this, &SessionBoard::verdictReady);
}

void SessionBoard::setUpSearch(QLineEdit *search, QComboBox *menu)
{
    connect(search, &QLineEdit::returnPressed, search, [search, menu] {
        chooseFound(search, menu, search->text());
    });
}

// The completer (a filtering model over the menu's entries, later its popup list) is made when
// the field is first focused, clicked or typed into: no window pays for it at open.
void SessionBoard::completeSearch(QLineEdit *search)
{
    // One completer per field; every later event finds it and returns here.
    if (search->completer())
        return;
    // Any field other than the part search is taken as the programmer search.
    QComboBox *menu = search == m_parts.partSearch ? m_parts.partMenu : m_parts.programmerMenu;
    // The completer works on the menu's own model, so rows appended later from the catalogue
    // appear in its list too; the field is its parent.
    auto *completer = new QCompleter(menu->model(), search);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    // MatchContains with case ignored: typing any part of a title, in any case, lists it.
    completer->setFilterMode(Qt::MatchContains);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setMaxVisibleItems(15);
    search->setCompleter(completer);
    // A pick from the popup goes through chooseFound just like Return; qOverload selects the
    // activated signal that carries the text.
    connect(completer,
            qOverload<const QString &>(&QCompleter::activated),
            search,
            [search, menu](const QString &title) { chooseFound(search, menu, title); });
}

bool SessionBoard::eventFilter(QObject *watched, QEvent *event)
{
    // Hover, focus, a click or a key on any of the four watched widgets starts the catalogue's
    // read; the search fields also get their completer first.
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::FocusIn:
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
        if (watched == m_parts.programmerSearch || watched == m_parts.partSearch)
            completeSearch(static_cast<QLineEdit *>(watched));
        requestCatalogue();
        break;
    default:
        break;
    }
    // The event is never consumed: the widget still handles it as usual.
    return QObject::eventFilter(watched, event);
}

void SessionBoard::requestCatalogue()
{
    // One read per board: a read already requested, or a catalogue already in the menus, stops
    // here.
    if (m_future || m_catalogueShown)
        return;
    const QString toolPath = m_parts.toolPath();
    m_future = ToolCatalogue::shared(toolPath);
    // The callback appends the delivered rows through catalogueRead.
    ToolCatalogue::whenRead(toolPath,
                            this,
                            [this](const std::shared_ptr<const ToolCatalogue> &read) {
                                catalogueRead(read);
                            });
}

void SessionBoard::catalogueRead(const std::shared_ptr<const ToolCatalogue> &catalogue)
{
    // A catalogue that catalogueNow took earlier is kept, and the delivered one is dropped;
    // addCatalogue then returns at once if the rows are already shown.
    if (!m_catalogue)
        m_catalogue = catalogue;
    addCatalogue(*m_catalogue);
}

std::shared_ptr<const ToolCatalogue> SessionBoard::catalogueNow()
{
    // Starts the read if no menu event has yet.
    if (!m_future)
        m_future = ToolCatalogue::shared(m_parts.toolPath());
    // Takes the read's result now, instead of waiting for whenRead's callback, when a title or
    // signature cannot wait.
    if (!m_catalogue)
        m_catalogue = m_future->get();
    addCatalogue(*m_catalogue);
    return m_catalogue;
}

void SessionBoard::addCatalogue(const ToolCatalogue &catalogue)
{
    if (m_catalogueShown)
        return;
    // Set before appending, so each filling of the menus gets avrdude's rows once; show clears it
    // after the menus are refilled.
    m_catalogueShown = true;
    // The programmer menu's rows already appended (the presets from appendPresets) are passed in,
    // so avrdude's programmers follow them; the part menu has none and gets an empty list.
    const AppendedRows programmers = Catalogues::toolRows(
            Catalogues::programmer(),
            SessionControls::appendedRows(m_parts.programmerMenu,
                                          int(Catalogues::programmer().size())),
            catalogue.programmers,
            true);
    const AppendedRows parts = Catalogues::toolRows(Catalogues::part(), {}, catalogue.parts, false);
    // Appending leaves the selected index, and so the selection, as it is.
    SessionControls::appendRows(m_parts.programmerMenu, programmers);
    SessionControls::appendRows(m_parts.partMenu, parts);
    // A title the session named but no row carried is tried again now that avrdude's rows are in,
    // but only while the menu still has no selection.
    if (!m_unknownProgrammer.isEmpty() && m_parts.programmerMenu->currentIndex() < 0)
        PopUp::selectByTitle(m_parts.programmerMenu, m_unknownProgrammer);
    if (!m_unknownPart.isEmpty() && m_parts.partMenu->currentIndex() < 0)
        PopUp::selectByTitle(m_parts.partMenu, m_unknownPart);
    emit catalogueAdded();
}

void SessionBoard::appendPresets()
{
    SessionControls::appendRows(m_parts.programmerMenu, Catalogues::programmerPresets());
}

void SessionBoard::show(const QVariantMap &dictionary)
{
    // The menus have just been filled from the built-in rows alone.
    m_catalogueShown = false;
    // Presets first, then avrdude's rows: storeIdentifier relies on this order, treating the first
    // appended rows as presets.
    appendPresets();
    // A catalogue this board already holds is appended at once; otherwise avrdude's rows wait for
    // the first reach for a menu.
    if (m_catalogue)
        addCatalogue(*m_catalogue);
    m_parts.speedField->setText(
            SessionSettings::numberText(dictionary, SessionKeys::programmerSpeed));
    m_parts.bitClockField->setText(SessionSettings::numberText(dictionary, SessionKeys::bitClock));
    // Shown without storing: a value of another kind that a file holds stays until changed.
    const QSignalBlocker blockErase(m_parts.eraseBox);
    const QSignalBlocker blockNoVerify(m_parts.noVerifyBox);
    const QSignalBlocker blockVerifyOnly(m_parts.verifyOnlyBox);
    const QSignalBlocker blockVerbosity(m_parts.verbositySpin);
    m_parts.eraseBox->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::chipErase, false));
    m_parts.noVerifyBox->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::noVerify, false));
    m_parts.verifyOnlyBox->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::verifyOnly, false));
    // A missing or non-numeric verbosity reads as 0, and a value outside 0 to
    // Arguments::maxVerbosity is clamped for display only; the dictionary keeps what it held.
    m_parts.verbositySpin->setValue(
            int(std::clamp<qint64>(dictionary.value(SessionKeys::verbosity).toLongLong(),
                                   0,
                                   Arguments::maxVerbosity)));
    // Cleared from the previous show, so that an earlier session's titles are neither retried by
    // addCatalogue nor written back by store.
    m_unknownProgrammer.clear();
    m_unknownPart.clear();
    m_keptProgrammer = {};
    m_keptPart = {};
    // selectStored acts only on a menu left without a selection.
    selectStored(m_parts.programmerMenu, SessionKeys::programmer, m_unknownProgrammer);
    selectStored(m_parts.partMenu, SessionKeys::avrDevice, m_unknownPart);
    updateSpeedHint();
}

void SessionBoard::selectStored(QComboBox *menu, const QString &key, QString &unknown)
{
    // Reads m_parts.dictionary, not the map that show was given.
    const QString title = SessionSettings::stringValue(*m_parts.dictionary, key);
    // A menu that already has a selection, or a session with no stored title, is left as it is.
    if (menu->currentIndex() >= 0 || title.isEmpty())
        return;
    // First among the built-in rows and presets, without reading avrdude's catalogue.
    PopUp::selectByTitle(menu, title);
    if (menu->currentIndex() >= 0)
        return;
    // The file names an entry of avrdude's own catalogue: it is needed now.
    const std::shared_ptr<const ToolCatalogue> catalogue = catalogueNow();
    // Again, now with avrdude's rows appended by catalogueNow.
    PopUp::selectByTitle(menu, title);
    if (menu->currentIndex() >= 0)
        return;
    // Another avrdude words the entry otherwise: its identifier finds it.
    const bool programmer = menu == m_parts.programmerMenu;
    const QString identifier = programmer ? Boards::programmerIdentifier(*m_parts.dictionary,
                                                                         catalogue.get())
                                          : Boards::partIdentifier(*m_parts.dictionary,
                                                                   catalogue.get());
    const std::span<const CatalogueRow> rows = programmer ? Catalogues::programmer()
                                                          : Catalogues::part();
    const AppendedRows appended = SessionControls::appendedRows(menu, int(rows.size()));
    // Searched by identifier across all rows; only rows without a preset speed (speed 0) match, so
    // a preset with the same identifier is passed over. An empty identifier skips the loop.
    for (int i = 0; !identifier.isEmpty() && i < menu->count(); ++i) {
        const AppendedRow *row = Catalogues::appendedAt(rows, appended, i);
        if (row && row->identifier == identifier && row->speed == 0) {
            menu->setCurrentIndex(i);
            (programmer ? m_keptProgrammer : m_keptPart) = {i, title};
            return;
        }
    }
    // Kept for addCatalogue to retry; the menu stays without a selection.
    unknown = title;
    const QString what = menu == m_parts.programmerMenu ? tr("programmer") : tr("part");
    const QString tool = m_parts.toolPath();
    // A failed read is reported with its problem; otherwise the avrdude at toolPath simply does
    // not list the title.
    if (m_catalogue && !m_catalogue->problem.isEmpty())
        m_parts.say(tr("The session names the %1 \u201c%2\u201d, but avrdude's list could not be "
                       "read (%3): nothing is selected.")
                            .arg(what, title, m_catalogue->problem));
    else
        m_parts.say(tr("The session names the %1 \u201c%2\u201d, which %3 does not know: nothing "
                       "is selected. Choose another, or install an avrdude that knows it.")
                            .arg(what, title, tool));
}

void SessionBoard::store(QVariantMap &dictionary) const
{
    // Same rule as the speed below: text equal to the stored value's text leaves the stored entry
    // and its type untouched.
    if (m_parts.bitClockField->text().trimmed().isEmpty())
        dictionary.remove(SessionKeys::bitClock);
    else if (m_parts.bitClockField->text()
             != SessionSettings::numberText(dictionary, SessionKeys::bitClock))
        dictionary.insert(SessionKeys::bitClock, m_parts.bitClockField->text());
    const QString speed = m_parts.speedField->text().trimmed();
    if (speed.isEmpty())
        dictionary.remove(SessionKeys::programmerSpeed);
    // A number the file holds as an integer stays as it is while the field shows it unchanged.
    else if (m_parts.speedField->text()
             != SessionSettings::numberText(dictionary, SessionKeys::programmerSpeed))
        dictionary.insert(SessionKeys::programmerSpeed, m_parts.speedField->text());
    storeSwitches(dictionary);
    // The session's title is written back only while the row matched by identifier in selectStored
    // is still the one selected.
    if (m_keptProgrammer.index >= 0
        && m_parts.programmerMenu->currentIndex() == m_keptProgrammer.index)
        dictionary.insert(SessionKeys::programmer, m_keptProgrammer.title);
    if (m_keptPart.index >= 0 && m_parts.partMenu->currentIndex() == m_keptPart.index)
        dictionary.insert(SessionKeys::avrDevice, m_keptPart.title);
}

void SessionBoard::storeIdentifier(QComboBox *menu)
{
    const bool programmer = menu == m_parts.programmerMenu;
    const std::span<const CatalogueRow> rows = programmer ? Catalogues::programmer()
                                                          : Catalogues::part();
    const QString &key = programmer ? SessionKeys::programmerIdentifier
                                    : SessionKeys::avrDeviceIdentifier;
    const AppendedRows appended = SessionControls::appendedRows(menu, int(rows.size()));
    // Built-in rows give no appended row, and so no identifier.
    const AppendedRow *row = Catalogues::appendedAt(rows, appended, menu->currentIndex());
    // The presets are the programmer menu's first appended rows; avrdude's follow them.
    const qsizetype ownRows = programmer ? Catalogues::programmerPresets().size() : 0;
    // Counts rows past the built-ins: with B built-in rows and P presets, index B+P is avrdude's
    // first row, and indexes B to B+P-1 are presets.
    const qsizetype at = menu->currentIndex() - qsizetype(rows.size());
    // A built-in row, a preset or a row without identifier removes the key, so an earlier
    // identifier never outlives a new pick.
    if (row && !row->identifier.isEmpty() && at >= ownRows)
        m_parts.dictionary->insert(key, row->identifier);
    else
        m_parts.dictionary->remove(key);
}

void SessionBoard::speedEdited(const QString &text)
{
    if (text.trimmed().isEmpty())
        m_parts.dictionary->remove(SessionKeys::programmerSpeed);
    else
        m_parts.dictionary->insert(SessionKeys::programmerSpeed, text);
    updateSpeedHint();
}

QString SessionBoard::speed() const
{
    // The typed speed and the selected preset's speed both go to Arguments::runSpeed, which
    // settles which one a run uses.
    return Arguments::runSpeed(m_parts.speedField->text(),
                               SessionControls::presetSpeedAt(m_parts.programmerMenu,
                                                              m_parts.programmerMenu
                                                                      ->currentIndex()));
}

void SessionBoard::updateSpeedHint()
{
    // Above 0 only for a preset with a speed of its own; a preset of 57600 shows "57600 (the
    // preset's)".
    const int speed = SessionControls::presetSpeedAt(m_parts.programmerMenu,
                                                     m_parts.programmerMenu->currentIndex());
    m_parts.speedField->setPlaceholderText(speed > 0 ? tr("%1 (the preset's)").arg(speed)
                                                     : tr("avrdude's default"));
    // A bootloader has no bit clock: the field says so rather than take a value it would drop.
    const bool bootloader = RunChecks::isSerialBootloader(
            SessionControls::chosenBoard(m_parts.programmerMenu, m_parts.partMenu, QString())
                    .programmer);
    m_parts.bitClockField->setEnabled(!bootloader);
    m_parts.bitClockField->setPlaceholderText(bootloader ? tr("none") : Boards::defaultBitClock());
}

QString SessionBoard::selectedPartIdentifier() const
{
    // An index without an identifier gives an empty string.
    return Catalogues::identifierAt(Catalogues::part(),
                                    SessionControls::appendedRows(m_parts.partMenu,
                                                                  int(Catalogues::part().size())),
                                    m_parts.partMenu->currentIndex())
            .value_or(QString());
}

QStringList SessionBoard::partTitlesWithSignature(const QByteArray &signature)
{
    // Both avrdude's part rows in the menu and its signature table are needed, so the catalogue is
    // read now if it has not been yet.
    const std::shared_ptr<const ToolCatalogue> catalogue = catalogueNow();
    // Once for all the parts: the menu may hold thousands of avrdude's rows.
    const AppendedRows appended = SessionControls::appendedRows(m_parts.partMenu,
                                                                int(Catalogues::part().size()));
    QStringList titles;
    // Each matching part adds at most one title, from the first menu row whose identifier matches
    // regardless of case; a part the menu does not list adds none.
    for (const ToolCatalogue::Part *part : catalogue->partsWithSignature(signature)) {
        // The menu's own title for the identifier: a built-in row's, or the appended row's.
        for (int i = 0; i < m_parts.partMenu->count(); ++i) {
            if (PopUp::isSeparator(m_parts.partMenu, i))
                continue;
            const std::optional<QString> identifier = Catalogues::identifierAt(Catalogues::part(),
                                                                               appended,
                                                                               i);
            if (identifier && identifier->compare(part->identifier, Qt::CaseInsensitive) == 0) {
                titles.append(m_parts.partMenu->itemText(i));
                break;
            }
        }
    }
    return titles;
}

void SessionBoard::detect()
{
    // No Detect without runs or while a run is going on.
    if (!m_runs || m_runs->isRunning())
        return;
    m_detectRequested = true;
    m_runs->detectPart();
}

void SessionBoard::verdictReady(const RunVerdict &verdict)
{
    // Taken and cleared on every verdict, so the Detect flag never carries over to a later run.
    const bool detecting = std::exchange(m_detecting, false);
    // Only a three-byte signature is looked up; a run that read none, or some other length, stops
    // here.
    if (verdict.deviceSignature.size() != 3)
        return;
    // A run that read the signature of the chosen part needs no word; a Detect run always does.
    if (!detecting && verdict.succeeded())
        return;
    partOnBoard(verdict.deviceSignature, detecting);
}

void SessionBoard::partOnBoard(const QByteArray &signature, bool selectIt)
{
    // The first title is the part offered; the rest are named in the others sentence, so three
    // titles give one found part and two others.
    const QStringList titles = partTitlesWithSignature(signature);
    const QString chosen = PopUp::selectedTitle(m_parts.partMenu).value_or(QString());
    const QString bytes = signatureText(signature);
    if (titles.isEmpty()) {
        m_parts.say(
                tr("The device's signature %1 belongs to no part that avrdude knows.").arg(bytes));
        return;
    }
    const QString others = titles.size() > 1
                                   ? tr(" Parts with the same signature: %1.")
                                             .arg(titles.mid(1).join(QStringLiteral(", ")))
                                   : QString();
    // The chosen part carries this signature: nothing changes, and only Detect reports it.
    if (titles.contains(chosen)) {
        if (selectIt)
            m_parts.say(
                    tr("The part on the board is %1 (signature %2).%3").arg(chosen, bytes, others));
        return;
    }
    const QString &found = titles.first();
    // Detect selects the first match outright and stores both its title and its identifier.
    if (selectIt) {
        PopUp::selectByTitle(m_parts.partMenu, found);
        m_parts.dictionary->insert(SessionKeys::avrDevice, found);
        storeIdentifier(m_parts.partMenu);
        m_parts.say(tr("The part on the board is %1 (signature %2): selected.%3")
                            .arg(found, bytes, others));
        return;
    }
    // The verdict keeps the status line; the offer to switch says what was found.
    if (m_parts.dialogs->confirm(tr("The part on the board is %1, not %2.").arg(found, chosen),
                                 tr("avrdude read the signature %1 from the device, which is the "
                                    "%2's.%3")
                                         .arg(bytes, found, others),
                                 tr("Switch to %1").arg(found))) {
        // As in Detect's branch, the selection, the stored title and the identifier change
        // together.
        PopUp::selectByTitle(m_parts.partMenu, found);
        m_parts.dictionary->insert(SessionKeys::avrDevice, found);
        storeIdentifier(m_parts.partMenu);
        m_parts.say(tr("Switched to %1, the part on the board (signature %2).").arg(found, bytes));
    }
}
