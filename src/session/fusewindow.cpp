/*
 * Builds a window of check boxes and pop-ups for the named bits of each fuse byte of the part
 * chosen in the session's part menu, and keeps them in step with the session's hex fuse fields. A
 * text change in any fuse field runs showValues, which parses each field and sets every control
 * from the result, using the factory default when a field holds no byte. A click on a control
 * works out the new byte from the one shown and writes it into the field as text, and that text
 * change refreshes the controls in turn. A change of part rebuilds every control from the fuse
 * table. Reading the chip goes through SessionRuns, and the field values come from the readings it
 * reports.
 */
#include "fusewindow.h"

#include "ui_fusewindow.h"

#include "model/catalogues.h"
#include "session/sessioncontrols.h"
#include "session/sessionruns.h"
#include "tool/arguments.h"
#include "tool/operations.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Zero-padded binary text of a field value: for example, value 2 at width 3 gives "010". These are
// the pop-up item labels, so each item's index equals its value.
QString binary(unsigned value, int width)
{
    return QString::number(value, 2).rightJustified(width, u'0');
}

// Two upper-case hex digits: for example, 10 gives "0A". This is the form written into the fuse
// fields.
QString hexText(std::uint8_t value)
{
    return QString::asprintf("%02X", unsigned(value));
}

} // namespace

// The mutable lambda keeps one QPointer across presses. It starts null, so the first click creates
// the window and later clicks reuse it. If the window is destroyed, the pointer turns null and the
// next click makes a new one.
void FuseWindow::attach(QPushButton *button, QWidget *parent, Parts parts)
{
    QObject::connect(button,
                     &QPushButton::clicked,
                     parent,
                     [parent, parts, window = QPointer<FuseWindow>()]() mutable {
                         if (!window)
                             window = new FuseWindow(parts, parent);
                         // Raising and activating after show brings a window that is already open
                         // to the front.
                         window->show();
                         window->raise();
                         window->activateWindow();
                     });
}

// Qt::Window makes this a top-level window that parent still owns. m_runs is a QPointer, so a
// SessionRuns destroyed later reads as null.
FuseWindow::FuseWindow(Parts parts, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_ui(std::make_unique<Ui::FuseWindow>())
    , m_parts(parts)
    , m_runs(parts.runs)
{
    m_ui->setupUi(this);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_ui->defaultsButton, &QPushButton::clicked, this, &FuseWindow::fillFactoryDefaults);
    connect(m_ui->readButton, &QPushButton::clicked, this, &FuseWindow::readFromChip);
    // Every change of part rebuilds the controls, and every text change in a fuse field refreshes
    // them.
    connect(m_parts.partMenu, &QComboBox::currentIndexChanged, this, &FuseWindow::rebuild);
    for (QLineEdit *field : m_parts.fuseFields)
        connect(field, &QLineEdit::textChanged, this, &FuseWindow::showValues);
    // Builds the first set of controls and shows the current field values.
    rebuild();
}

FuseWindow::~FuseWindow() = default;

QString FuseWindow::partText() const
{
    return m_ui->partLabel->text();
}

QString FuseWindow::statusText() const
{
    return m_ui->statusLabel->text();
}

// Indexes fuseFields by the enum's value, so FuseMemory must follow the array's order. at() throws
// std::out_of_range for a value past 3.
QLineEdit *FuseWindow::fieldFor(FuseMemory memory) const
{
    return m_parts.fuseFields.at(std::size_t(memory));
}

// Linear search by memory and field name. The result is null when no fuse-table part is shown,
// when the byte or field is absent, or when the field is wider than one bit, since its box is then
// null.
QCheckBox *FuseWindow::bitBox(FuseMemory memory, const QString &field) const
{
    for (const ByteControls &byte : m_bytes)
        if (byte.byte->memory == memory)
            for (const FieldControls &controls : byte.fields)
                if (field == QLatin1String(controls.field->name))
                    return controls.box;
    return nullptr;
}

// Same search as bitBox. The result is null for a one-bit field, which has a box and no menu.
QComboBox *FuseWindow::valueMenu(FuseMemory memory, const QString &field) const
{
    for (const ByteControls &byte : m_bytes)
        if (byte.byte->memory == memory)
            for (const FieldControls &controls : byte.fields)
                if (field == QLatin1String(controls.field->name))
                    return controls.menu;
    return nullptr;
}

QLabel *FuseWindow::byteState(FuseMemory memory) const
{
    for (const ByteControls &byte : m_bytes)
        if (byte.byte->memory == memory)
            return byte.state;
    return nullptr;
}

// Tears down every group made for the previous part and builds one per fuse byte of the new one.
void FuseWindow::rebuild()
{
    auto *layout = static_cast<QVBoxLayout *>(m_ui->bytesHolder->layout());
    // takeAt(0) until it returns null empties the layout, including the trailing stretch, which
    // has no widget. Deleting a group also deletes the controls whose pointers m_bytes holds, so
    // m_bytes must be cleared with it.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_bytes.clear();
    m_ui->statusLabel->clear();

    const int index = m_parts.partMenu->currentIndex();
    const std::optional<QString> id = Catalogues::identifierAt(
            Catalogues::part(),
            SessionControls::appendedRows(m_parts.partMenu, int(Catalogues::part().size())),
            index);
    m_part = id ? FuseTable::byId(*id) : nullptr;
    // Both buttons need a part the fuse table knows, and reading also needs a SessionRuns.
    m_ui->defaultsButton->setEnabled(m_part != nullptr);
    m_ui->readButton->setEnabled(m_part != nullptr && m_runs);
    // An empty identifier counts the same as none.
    if (!id || id->isEmpty()) {
        m_ui->partLabel->setText(tr("No part chosen: choose the part on the Device tab."));
        return;
    }
    // A part that is chosen but missing from the fuse table gets no controls.
    if (!m_part) {
        m_ui->partLabel->setText(
                tr("Flashkit has no named fuse bits for the %1: the fuse fields on the Program "
                   "tab hold its values alone.")
                        .arg(m_parts.partMenu->currentText()));
        return;
    }
    m_ui->partLabel->setText(
            tr("%1 (signature %2). A checked bit is programmed (0); an empty field is not "
               "written and is shown with the factory value.")
                    .arg(QLatin1String(m_part->name),
                         QString::asprintf("%02X %02X %02X",
                                           unsigned(m_part->signature[0]),
                                           unsigned(m_part->signature[1]),
                                           unsigned(m_part->signature[2]))));

    m_bytes.reserve(m_part->bytes().size());
    for (const FuseByte &byte : m_part->bytes()) {
        // The click handlers capture byteIndex and fieldIndex rather than addresses. They look up
        // the controls in m_bytes when they run, so they stay valid while the vector grows.
        const std::size_t byteIndex = m_bytes.size();
        ByteControls controls;
        controls.byte = &byte;
        QString title = FuseTable::displayName(byte.memory);
        title[0] = title[0].toUpper();
        auto *group = new QGroupBox(title + QStringLiteral(" (")
                                            + FuseTable::memoryName(byte.memory) + u')',
                                    m_ui->bytesHolder);
        group->setObjectName(FuseTable::memoryName(byte.memory) + QStringLiteral("Group"));
        auto *grid = new QGridLayout(group);
        controls.state = new QLabel(group);
        grid->addWidget(controls.state, 0, 0, 1, 3);
        int row = 1;
        for (const FuseField &field : byte.fields) {
            const std::size_t fieldIndex = controls.fields.size();
            FieldControls fieldControls;
            fieldControls.field = &field;
            const QString name = QLatin1String(field.name);
            const int width = FuseTable::fieldWidth(field);
            // A one-bit field becomes a check box, where checked means programmed. A click
            // therefore passes 0 when checked and 1 when not.
            if (width == 1) {
                fieldControls.box = new QCheckBox(name, group);
                connect(fieldControls.box, &QCheckBox::clicked, this, [=, this](bool checked) {
                    const ByteControls &bytes = m_bytes.at(byteIndex);
                    fieldChanged(bytes, bytes.fields.at(fieldIndex), checked ? 0u : 1u);
                });
                grid->addWidget(fieldControls.box, row, 0, 1, 2);
            } else {
                grid->addWidget(new QLabel(name, group), row, 0);
                fieldControls.menu = new QComboBox(group);
                // One item per value: width 2 gives the four items 00 to 11, so the activated
                // index is the field's value.
                for (unsigned value = 0; value < (1u << width); ++value)
                    fieldControls.menu->addItem(binary(value, width));
                // activated fires only on a choice by the user, not on the setCurrentIndex calls
                // in showValues, so refreshing never writes back into a field.
                connect(fieldControls.menu, &QComboBox::activated, this, [=, this](int value) {
                    const ByteControls &bytes = m_bytes.at(byteIndex);
                    fieldChanged(bytes, bytes.fields.at(fieldIndex), unsigned(value));
                });
                grid->addWidget(fieldControls.menu, row, 1);
            }
            grid->addWidget(new QLabel(QString::fromLatin1(field.description), group), row, 2);
            controls.fields.push_back(fieldControls);
            ++row;
        }
        // The description column takes any spare width.
        grid->setColumnStretch(2, 1);
        layout->addWidget(group);
        m_bytes.push_back(std::move(controls));
    }
    // The stretch keeps the groups packed at the top of the holder.
    layout->addStretch();
    showValues();
}

// Parses the field with Arguments::parseByte and sets *fromField to whether that worked, so
// fromField must not be null. When parsing fails, the byte's factory default is returned instead.
std::uint8_t FuseWindow::shownValue(const FuseByte &byte, bool *fromField) const
{
    const std::optional<std::uint8_t> value = Arguments::parseByte(fieldFor(byte.memory)->text());
    *fromField = value.has_value();
    return value.value_or(byte.factoryDefault);
}

void FuseWindow::showValues()
{
    for (const ByteControls &controls : m_bytes) {
        const QString text = fieldFor(controls.byte->memory)->text();
        bool fromField = false;
        const std::uint8_t value = shownValue(*controls.byte, &fromField);
        // The label tells three cases apart: a parsed byte, an empty field, and text that does not
        // parse. In the last two the controls show the factory default.
        if (fromField)
            controls.state->setText(tr("0x%1").arg(hexText(value)));
        else if (text.trimmed().isEmpty())
            controls.state->setText(
                    tr("Field empty: not written (factory value 0x%1 shown).").arg(hexText(value)));
        else
            controls.state->setText(tr("\u201c%1\u201d is not a hexadecimal byte (factory value "
                                       "0x%2 shown).")
                                            .arg(text, hexText(value)));
        for (const FieldControls &field : controls.fields) {
            // fieldValue takes this field's bits out of the byte. A single bit of 0 is programmed
            // and checks the box, and a wider field's bits select the pop-up item of that index.
            const unsigned bits = FuseTable::fieldValue(*field.field, value);
            if (field.box)
                field.box->setChecked(bits == 0);
            else
                field.menu->setCurrentIndex(int(bits));
        }
    }
}

// Starts from the byte as shown, which is the factory default for an empty or unparseable field.
// Only this field's bits are replaced, so one click turns an empty field into a full hex byte.
void FuseWindow::fieldChanged(const ByteControls &controls,
                              const FieldControls &field,
                              unsigned value)
{
    bool fromField = false;
    const std::uint8_t before = shownValue(*controls.byte, &fromField);
    writeField(fieldFor(controls.byte->memory),
               FuseTable::withFieldValue(*field.field, before, value));
}

// The textChanged that this edit causes runs showValues, which moves the controls to the new byte.
void FuseWindow::writeField(QLineEdit *field, std::uint8_t value)
{
    // As if typed, so the edit reaches the session's settings like any other.
    field->selectAll();
    field->insert(hexText(value));
}

// Writes each byte's factory default into its fuse field. The lock field is left as it is, and
// nothing happens without a part the fuse table knows.
void FuseWindow::fillFactoryDefaults()
{
    if (!m_part)
        return;
    for (const FuseByte &byte : m_part->bytes())
        writeField(fieldFor(byte.memory), byte.factoryDefault);
    m_ui->statusLabel->setText(
            tr("The fields hold the factory values of the %1.").arg(QLatin1String(m_part->name)));
}

// Clears the old status so it does not stand while the read runs. The callback's QPointer keeps a
// window deleted before the read ends from being touched.
void FuseWindow::readFromChip()
{
    if (!m_part || !m_runs)
        return;
    m_ui->statusLabel->clear();
    QPointer<FuseWindow> self(this);
    m_runs->readAllFuses([self](const FuseValueFolder::Readings &readings) {
        if (self)
            self->allFusesRead(readings);
    });
}

// Readings are keyed by memory name. "lock" goes to the lock field, fuse names go to their own
// fields, and any other name with a value is skipped without being listed. A reading that has no
// value is listed as not read.
void FuseWindow::allFusesRead(const FuseValueFolder::Readings &readings)
{
    if (readings.bootloaderCannotRead) {
        m_ui->statusLabel->setText(tr("The bootloader cannot read fuses: nothing was filled in. "
                                      "Read them with an ISP programmer."));
        return;
    }
    QStringList read;
    QStringList missing;
    for (const auto &[memory, reading] : readings.values) {
        if (reading.outcome != FuseValueFile::Outcome::Value) {
            missing << memory;
            continue;
        }
        QLineEdit *field = memory == QLatin1String("lock") ? m_parts.lockField : nullptr;
        if (const std::optional<FuseMemory> fuse = FuseTable::memoryFromName(memory))
            field = fieldFor(*fuse);
        if (!field)
            continue;
        writeField(field, reading.value);
        read << memory + QStringLiteral(" 0x") + hexText(reading.value);
    }
    // The not-read list is appended only when something was read. When nothing was read, the
    // message says so on its own.
    QString text = read.isEmpty()
                           ? tr("Nothing could be read from the chip.")
                           : tr("Read from the chip: %1.").arg(read.join(QStringLiteral(", ")));
    if (!missing.isEmpty() && !read.isEmpty())
        text += tr(" Not read: %1.").arg(missing.join(QStringLiteral(", ")));
    m_ui->statusLabel->setText(text);
}
