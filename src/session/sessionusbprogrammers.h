#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class QComboBox;
class QLabel;
class UsbDeviceWatch;

// The Port tab's row for a programmer that connects over USB: which programmers of its kind are
// plugged in (by the USB ids avrdude gives it), and which one a run takes when there are several.
// Hidden for every other programmer. Nothing is read or watched until a USB programmer is chosen.
class SessionUsbProgrammers : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        QComboBox *programmerMenu = nullptr;
        QComboBox *partMenu = nullptr;
        QComboBox *usbMenu = nullptr;
        QLabel *label = nullptr;
        QLabel *note = nullptr;
        QWidget *portTab = nullptr;        // shown: avrdude's catalogue is read if it has not been
        QVariantMap *dictionary = nullptr; // the session's, which a choice reaches at once
        std::function<QString()> toolPath;
    };
    explicit SessionUsbProgrammers(Parts parts, QObject *parent = nullptr);
    ~SessionUsbProgrammers() override;

    // Shows the row for the chosen programmer as things are now.
    void refresh();

private:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void chosen(int index);

    Parts m_parts;
    UsbDeviceWatch *m_watch = nullptr; // made when a USB programmer is first chosen
};
