#pragma once

#include "tool/fusefile.h"
#include "tool/fusetable.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SessionRuns;

namespace Ui {
class FuseWindow;
}

// The fuse bytes of the chosen part as named bits, in step with the session's hex fuse fields:
// a bit changed here rewrites its field as if typed, and text typed into a field moves the bits.
// A part the fuse table does not know keeps its hex fields alone. Built on first use.
class FuseWindow : public QWidget
{
    Q_OBJECT
public:
    struct Parts
    {
        QComboBox *partMenu = nullptr;
        // The fields of "fuse", "lfuse", "hfuse" and "efuse", in FuseMemory's order.
        std::array<QLineEdit *, 4> fuseFields{};
        QLineEdit *lockField = nullptr;
        SessionRuns *runs = nullptr; // none: the window cannot read the chip
    };

    // Opens the window (made at the first press, a window of its own over parent) from button.
    static void attach(QPushButton *button, QWidget *parent, Parts parts);

    FuseWindow(Parts parts, QWidget *parent = nullptr);
    ~FuseWindow() override;

    const PartFuses *part() const { return m_part; }
    QString partText() const;
    QString statusText() const;
    // The controls of one field: a check box (programmed = checked) for a single bit, a pop-up
    // of the bits' values for a wider field; null when the byte or field is not shown.
    QCheckBox *bitBox(FuseMemory memory, const QString &field) const;
    QComboBox *valueMenu(FuseMemory memory, const QString &field) const;
    QLabel *byteState(FuseMemory memory) const;

    void fillFactoryDefaults();
    void readFromChip();

private:
    struct FieldControls
    {
        const FuseField *field = nullptr;
        QCheckBox *box = nullptr;
        QComboBox *menu = nullptr;
    };
    struct ByteControls
    {
        const FuseByte *byte = nullptr;
        QLabel *state = nullptr;
        std::vector<FieldControls> fields;
    };

    void rebuild();
    void showValues();
    // The byte the field holds, or the factory default when it holds none.
    std::uint8_t shownValue(const FuseByte &byte, bool *fromField) const;
    void fieldChanged(const ByteControls &controls, const FieldControls &field, unsigned value);
    void writeField(QLineEdit *field, std::uint8_t value);
    void allFusesRead(const FuseValueFolder::Readings &readings);
    QLineEdit *fieldFor(FuseMemory memory) const;

    std::unique_ptr<Ui::FuseWindow> m_ui;
    Parts m_parts;
    QPointer<SessionRuns> m_runs;
    const PartFuses *m_part = nullptr;
    std::vector<ByteControls> m_bytes;
};
