#pragma once

#include "platform/refusal.h"

#include <QGroupBox>
#include <QPointer>

#include <future>
#include <memory>
#include <optional>

class Dialogs;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class SessionController;
class SessionDocument;
class ToolCatalogue;

// The production bench's settings as a form over the session's dictionary: the ports that count
// and the serial numbers (on or off, start, step, width, memory, address, byte order), with the
// next number shown and a reset to the start value that asks first. Showing changes nothing; each
// edit reaches the dictionary at once, so the session counts as edited, and a value at its default
// removes its key. What the settings mean and whether they are valid is the production plan's
// word alone; the form shows its refusal.
class ProductionSettingsForm : public QGroupBox
{
    Q_OBJECT

public:
    ProductionSettingsForm(SessionController *controller,
                           Dialogs *dialogs,
                           const QString &toolPath,
                           QWidget *parent = nullptr);
    ~ProductionSettingsForm() override;

    // Shows what the session's dictionary holds, and checks it.
    void showSettings();
    // Shows the next serial number again (the bench stored a new one).
    void showNext();
    // Checks the settings again and shows what is wrong (the session window may have changed
    // the part or the images they depend on).
    void recheck();
    // What is wrong with the settings now, as Start would refuse them; the part's memory size is
    // checked once avrdude's catalogue has been read.
    std::optional<Refusal> problem() const;

    // The parts, for tests.
    QLineEdit *portsField() const { return m_ports; }
    QCheckBox *serialBox() const { return m_serial; }
    QLineEdit *startField() const { return m_start; }
    QLineEdit *stepField() const { return m_step; }
    QLineEdit *widthField() const { return m_width; }
    QComboBox *memoryMenu() const { return m_memory; }
    QLineEdit *addressField() const { return m_address; }
    QComboBox *byteOrderMenu() const { return m_byteOrder; }
    QLabel *nextLabel() const { return m_next; }
    QPushButton *resetButton() const { return m_reset; }
    QLabel *problemLabel() const { return m_problem; }

signals:
    // The user changed a setting.
    void edited();

private:
    SessionDocument *document() const;
    void storeText(const QString &key, const QString &text, bool number, qint64 fallback);
    void storeChoice(const QString &key, const QString &value, const QString &fallback);
    void changed();
    void resetNext();
    void check();
    void enableSerialFields();
    qint64 partMemorySize(QString *part) const;
    void waitForCatalogue();

    QPointer<SessionController> m_controller;
    Dialogs *m_dialogs = nullptr;
    QString m_toolPath;
    QLineEdit *m_ports = nullptr;
    QCheckBox *m_serial = nullptr;
    QLineEdit *m_start = nullptr;
    QLineEdit *m_step = nullptr;
    QLineEdit *m_width = nullptr;
    QComboBox *m_memory = nullptr;
    QLineEdit *m_address = nullptr;
    QComboBox *m_byteOrder = nullptr;
    QLabel *m_next = nullptr;
    QPushButton *m_reset = nullptr;
    QLabel *m_problem = nullptr;
    // avrdude's catalogue, for the size of the part's memories; asked for once serial numbers
    // are on, read on a worker thread.
    std::optional<std::shared_future<std::shared_ptr<const ToolCatalogue>>> m_catalogue;
    QTimer *m_catalogueWait = nullptr;
};
