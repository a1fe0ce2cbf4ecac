/*
 * Edits a session's production keys in place in the controller's document dictionary, and shows
 * the first problem the plan would refuse. showSettings fills the fields without storing anything;
 * only user signals write, through storeText and storeChoice, which remove a key whose value
 * equals its default. Each write then calls changed(), which refreshes which fields are enabled,
 * the next-number line and the problem text, and emits edited. The fit check needs the part's
 * memory sizes from a tool catalogue, which check() asks for once serial numbers are on; a 100 ms
 * timer polls for it and checks again when it is ready. Without a controller every method returns
 * without effect.
 */
#include "productionsettingsform.h"

#include "app/productionplan.h"
#include "model/catalogues.h"
#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "platform/dialogs.h"
#include "session/sessioncontroller.h"
#include "tool/toolcatalogue.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

// The defaults of the number keys: a value that reads as one of them removes its key.
constexpr qint64 defaultStart = 1;
constexpr qint64 defaultStep = 1;
constexpr qint64 defaultWidth = 4;
constexpr qint64 defaultAddress = 0;

// The stored choice values, lower-case, as fromDictionary reads them after trimming and
// lower-casing.
const QString eeprom = QStringLiteral("eeprom");
const QString flash = QStringLiteral("flash");
const QString little = QStringLiteral("little");
const QString big = QStringLiteral("big");

// What a field shows of a key: text as it is, a number in decimal.
QString shownText(const QVariantMap &dictionary, const QString &key)
{
    // Absent keys show empty, leaving the placeholder's default visible. Text is shown as stored,
    // so an invalid entry stays in the field to be corrected, and "0x10" typed as text stays as
    // typed.
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return {};
    if (it->metaType().id() == QMetaType::QString)
        return it->toString();
    // A stored number, such as the integer storeText writes, is shown in decimal.
    if (const std::optional<qint64> number = ProductionPlan::numberValue(dictionary, key))
        return QString::number(*number);
    return it->toString();
}

// Normalised the same way fromDictionary reads choices, so " Flash " compares equal to flash.
QString choiceOf(const QVariantMap &dictionary, const QString &key)
{
    return SessionSettings::stringValue(dictionary, key).trimmed().toLower();
}

} // namespace

ProductionSettingsForm::ProductionSettingsForm(SessionController *controller,
                                               Dialogs *dialogs,
                                               const QString &toolPath,
                                               QWidget *parent)
    : QGroupBox(tr("Settings"), parent)
    , m_controller(controller)
    , m_dialogs(dialogs)
    , m_toolPath(toolPath)
{
    auto *form = new QFormLayout(this);

    // The placeholders show the defaults, because a field set to its default removes its key and
    // is then shown empty.
    m_ports = new QLineEdit(this);
    m_ports->setPlaceholderText(tr("any new port"));
    m_ports->setToolTip(tr("Empty: every port that appears. A pattern such as /dev/ttyACM* "
                           "matches the port's name or path; USB ids such as 2341:0043 match "
                           "the device."));
    form->addRow(tr("Ports:"), m_ports);

    m_serial = new QCheckBox(tr("Write a serial number into each board"), this);
    form->addRow(QString(), m_serial);

    m_start = new QLineEdit(this);
    m_start->setPlaceholderText(QString::number(defaultStart));
    form->addRow(tr("First number:"), m_start);
    m_step = new QLineEdit(this);
    m_step->setPlaceholderText(QString::number(defaultStep));
    form->addRow(tr("Step:"), m_step);
    m_width = new QLineEdit(this);
    m_width->setPlaceholderText(QString::number(defaultWidth));
    m_width->setToolTip(tr("Bytes, 1 to 8."));
    form->addRow(tr("Width (bytes):"), m_width);

    m_memory = new QComboBox(this);
    m_memory->addItem(tr("EEPROM"), eeprom);
    m_memory->addItem(tr("Flash (inside the flash image)"), flash);
    form->addRow(tr("Memory:"), m_memory);
    m_address = new QLineEdit(this);
    m_address->setPlaceholderText(QString::number(defaultAddress));
    m_address->setToolTip(tr("Decimal, or hexadecimal after 0x."));
    form->addRow(tr("Address:"), m_address);
    m_byteOrder = new QComboBox(this);
    m_byteOrder->addItem(tr("Little-endian (least significant byte first)"), little);
    m_byteOrder->addItem(tr("Big-endian (most significant byte first)"), big);
    form->addRow(tr("Byte order:"), m_byteOrder);

    auto *nextRow = new QHBoxLayout;
    m_next = new QLabel(this);
    m_next->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_reset = new QPushButton(tr("Reset to Start…"), this);
    nextRow->addWidget(m_next, 1);
    nextRow->addWidget(m_reset);
    form->addRow(tr("Next number:"), nextRow);

    // Holds the text of the refusal found by problem(), empty when there is none.
    m_problem = new QLabel(this);
    m_problem->setWordWrap(true);
    m_problem->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette palette = m_problem->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd0, 0x21, 0x21));
    m_problem->setPalette(palette);
    form->addRow(m_problem);

    // Only the user's edits reach the dictionary: showing a file's values stores nothing.
    connect(m_ports, &QLineEdit::textEdited, this, [this](const QString &text) {
        storeText(ProductionKeys::ports, text, false, 0);
    });
    // The lambdas below copy key and fallback, since this array ends with the constructor.
    const struct
    {
        QLineEdit *field;
        const QString &key;
        qint64 fallback;
    } numbers[] = {
            {m_start, ProductionKeys::serialStart, defaultStart},
            {m_step, ProductionKeys::serialStep, defaultStep},
            {m_width, ProductionKeys::serialWidth, defaultWidth},
            {m_address, ProductionKeys::serialAddress, defaultAddress},
    };
    for (const auto &number : numbers)
        connect(number.field,
                &QLineEdit::textEdited,
                this,
                [this, key = number.key, fallback = number.fallback](const QString &text) {
                    storeText(key, text, true, fallback);
                });
    // clicked fires only on the user's click, not on setChecked; unchecking removes the key, since
    // off is the default.
    connect(m_serial, &QCheckBox::clicked, this, [this](bool on) {
        if (SessionDocument *document = this->document()) {
            if (on)
                document->dictionary().insert(ProductionKeys::serialNumber, true);
            else
                document->dictionary().remove(ProductionKeys::serialNumber);
        }
        changed();
    });
    // activated fires only on the user's choice, unlike currentIndexChanged, so setCurrentIndex in
    // showSettings stores nothing.
    connect(m_memory, &QComboBox::activated, this, [this] {
        storeChoice(ProductionKeys::serialMemory, m_memory->currentData().toString(), eeprom);
    });
    connect(m_byteOrder, &QComboBox::activated, this, [this] {
        storeChoice(ProductionKeys::serialByteOrder, m_byteOrder->currentData().toString(), little);
    });
    connect(m_reset, &QPushButton::clicked, this, &ProductionSettingsForm::resetNext);

    m_catalogueWait = new QTimer(this);
    m_catalogueWait->setInterval(100);
    connect(m_catalogueWait, &QTimer::timeout, this, [this] {
        // A zero wait polls the future without blocking the interface.
        if (m_catalogue
            && m_catalogue->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            m_catalogueWait->stop();
            check();
        }
    });
}

ProductionSettingsForm::~ProductionSettingsForm() = default;

SessionDocument *ProductionSettingsForm::document() const
{
    return m_controller ? &m_controller->document() : nullptr;
}

// setText does not emit textEdited and setChecked does not emit clicked, so filling the fields
// writes nothing to the dictionary.
void ProductionSettingsForm::showSettings()
{
    const SessionDocument *document = this->document();
    if (!document)
        return;
    const QVariantMap &dictionary = document->dictionary();
    m_ports->setText(shownText(dictionary, ProductionKeys::ports));
    m_serial->setChecked(
            SessionSettings::boolValue(dictionary, ProductionKeys::serialNumber, false));
    m_start->setText(shownText(dictionary, ProductionKeys::serialStart));
    m_step->setText(shownText(dictionary, ProductionKeys::serialStep));
    m_width->setText(shownText(dictionary, ProductionKeys::serialWidth));
    m_address->setText(shownText(dictionary, ProductionKeys::serialAddress));
    // Anything other than flash, including invalid text, shows the first entry; the invalid text
    // stays in the dictionary and the problem line reports it.
    m_memory->setCurrentIndex(choiceOf(dictionary, ProductionKeys::serialMemory) == flash ? 1 : 0);
    m_byteOrder->setCurrentIndex(choiceOf(dictionary, ProductionKeys::serialByteOrder) == big ? 1
                                                                                              : 0);
    enableSerialFields();
    showNext();
    check();
}

void ProductionSettingsForm::showNext()
{
    const SessionDocument *document = this->document();
    if (!document)
        return;
    const QVariantMap &dictionary = document->dictionary();
    // A stored next number is shown as it is, and it can be reset only while serial numbers are
    // on.
    if (dictionary.contains(ProductionKeys::serialNext)) {
        m_next->setText(shownText(dictionary, ProductionKeys::serialNext));
        m_reset->setEnabled(m_serial->isChecked());
        return;
    }
    const std::optional<qint64> start = ProductionPlan::numberValue(dictionary,
                                                                    ProductionKeys::serialStart);
    // Without a stored next number the first number is shown: the default when start is absent,
    // its value when it reads as a number, and words when it holds text that does not.
    const QString first = dictionary.contains(ProductionKeys::serialStart)
                                  ? (start ? QString::number(*start) : tr("the first number"))
                                  : QString::number(defaultStart);
    m_next->setText(tr("%1 (the first number)").arg(first));
    m_reset->setEnabled(false);
}

std::optional<Refusal> ProductionSettingsForm::problem() const
{
    const SessionDocument *document = this->document();
    if (!document)
        return std::nullopt;
    // The plan is read from the document's runDictionary, not from the dictionary the fields edit.
    const Refusable<ProductionPlan> plan = ProductionPlan::fromDictionary(
            document->runDictionary());
    if (!plan)
        return *plan.refusal();
    if (!plan->serial)
        return std::nullopt;
    QString part;
    const qint64 size = partMemorySize(&part);
    // Only the fit in memory is checked here; until the catalogue is ready the size is −1 and the
    // check passes.
    return plan->serial->fitsIn(size, part);
}

qint64 ProductionSettingsForm::partMemorySize(QString *part) const
{
    // −1, meaning the size is not known, while the catalogue is missing or not ready, and below
    // when no document or matching part is found.
    if (!m_catalogue || m_catalogue->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return -1;
    const std::shared_ptr<const ToolCatalogue> catalogue = m_catalogue->get();
    const SessionDocument *document = this->document();
    if (!catalogue || !document)
        return -1;
    const QVariantMap &dictionary = document->dictionary();
    // The part is found through the device title stored in the session, then its identifier, then
    // the catalogue's facts for it.
    const std::optional<QString> identifier = Catalogues::identifierAt(
            Catalogues::part(),
            Catalogues::indexOfTitle(Catalogues::part(),
                                     SessionSettings::stringValue(dictionary,
                                                                  SessionKeys::avrDevice)));
    const ToolCatalogue::Part *facts = identifier ? catalogue->part(*identifier) : nullptr;
    if (!facts)
        return -1;
    *part = facts->description;
    // The size of the memory the serial setting chooses, EEPROM unless it reads flash.
    return choiceOf(dictionary, ProductionKeys::serialMemory) == flash ? facts->flashSize
                                                                       : facts->eepromSize;
}

void ProductionSettingsForm::storeText(const QString &key,
                                       const QString &text,
                                       bool number,
                                       qint64 fallback)
{
    SessionDocument *document = this->document();
    if (!document)
        return;
    QVariantMap &dictionary = document->dictionary();
    const QString trimmed = text.trimmed();
    // A cleared field removes its key, so the default applies.
    if (trimmed.isEmpty()) {
        dictionary.remove(key);
    } else if (number) {
        // A number is stored as one; anything else as typed, for the plan to refuse by name.
        const std::optional<qint64> value = ProductionPlan::numberValue({{key, trimmed}}, key);
        if (value && *value == fallback)
            dictionary.remove(key);
        else if (value)
            dictionary.insert(key, *value);
        else
            dictionary.insert(key, text);
    } else {
        // The port rule is stored as typed, spaces included; fromText trims it when read.
        dictionary.insert(key, text);
    }
    changed();
}

void ProductionSettingsForm::storeChoice(const QString &key,
                                         const QString &value,
                                         const QString &fallback)
{
    SessionDocument *document = this->document();
    if (!document)
        return;
    // A choice the file already holds in other letters stays as it is.
    if (choiceOf(document->dictionary(), key) == value)
        return;
    // Choosing the default removes the key rather than storing it.
    if (value == fallback)
        document->dictionary().remove(key);
    else
        document->dictionary().insert(key, value);
    changed();
}

// Every edit ends here, so the enabled fields, next number and problem line never lag behind the
// dictionary.
void ProductionSettingsForm::changed()
{
    enableSerialFields();
    showNext();
    check();
    emit edited();
}

void ProductionSettingsForm::resetNext()
{
    SessionDocument *document = this->document();
    if (!document || !document->dictionary().contains(ProductionKeys::serialNext))
        return;
    // The message names the start field's text, or the default when it is empty.
    const QString first = m_start->text().trimmed().isEmpty() ? QString::number(defaultStart)
                                                              : m_start->text().trimmed();
    // Without dialogs nothing is reset; cancelling leaves the stored number.
    if (!m_dialogs
        || !m_dialogs->confirm(tr("Reset the next serial number to the first number?"),
                               tr("The next board then gets %1. Boards programmed before may "
                                  "already hold the numbers from %1 on: those numbers would be "
                                  "handed out twice.")
                                       .arg(first),
                               tr("Reset")))
        return;
    // Removing the key makes the next take start from the plan's start value.
    document->dictionary().remove(ProductionKeys::serialNext);
    changed();
}

// Refreshes the next number and the problem without refilling the fields.
void ProductionSettingsForm::recheck()
{
    showNext();
    check();
}

void ProductionSettingsForm::check()
{
    // The catalogue is asked for only once, and only when serial numbers are on; later checks
    // reuse m_catalogue.
    if (m_serial->isChecked() && !m_catalogue) {
        m_catalogue = ToolCatalogue::shared(m_toolPath);
        m_catalogueWait->start();
    }
    const std::optional<Refusal> refusal = problem();
    if (!refusal)
        m_problem->clear();
    else
        m_problem->setText(refusal->informative.isEmpty()
                                   ? refusal->message
                                   : refusal->message + u' ' + refusal->informative);
}

void ProductionSettingsForm::enableSerialFields()
{
    // The ports field and the checkbox stay enabled; the reset button's state is set by showNext.
    const bool on = m_serial->isChecked();
    for (QWidget *field : std::initializer_list<QWidget *>{m_start,
                                                           m_step,
                                                           m_width,
                                                           m_memory,
                                                           m_address,
                                                           m_byteOrder})
        field->setEnabled(on);
}
