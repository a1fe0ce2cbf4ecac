/*
 * Keeps the Port tab's USB programmer row in step with the chosen programmer. refresh reads the
 * chosen board and hides the row unless avrdude's catalogue has already been read and says the
 * programmer uses USB. Otherwise it fills the menu with the plugged-in devices whose USB ids
 * match. A programmer change, a USB device change and a finished catalogue read each call refresh
 * again, and showing the port tab asks for the catalogue. A pick in the menu is written straight
 * into the session dictionary, and the menu shows the serial number kept there.
 */
#include "sessionusbprogrammers.h"

#include "model/sessionsettings.h"
#include "serial/usbdevices.h"
#include "serial/usbdevicewatch.h"
#include "session/sessioncontrols.h"
#include "tool/runchecks.h"
#include "tool/toolcatalogue.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>

SessionUsbProgrammers::SessionUsbProgrammers(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
{
    // Any programmer change decides again whether the row is shown; the part menu is read by
    // refresh but is not watched here.
    connect(m_parts.programmerMenu,
            &QComboBox::currentIndexChanged,
            this,
            &SessionUsbProgrammers::refresh);
    // activated rather than currentIndexChanged: only a user's pick is stored, never the menu's
    // own rebuilding in refresh.
    connect(m_parts.usbMenu, &QComboBox::activated, this, &SessionUsbProgrammers::chosen);
    m_parts.portTab->installEventFilter(this);
    refresh();
}

bool SessionUsbProgrammers::eventFilter(QObject *watched, QEvent *event)
{
    // The user looks at the ports: what the programmer is must be known now.
    if (watched == m_parts.portTab && event->type() == QEvent::Show) {
        const Board board = SessionControls::chosenBoard(m_parts.programmerMenu,
                                                         m_parts.partMenu,
                                                         QString());
        // Unlike refresh, which only waits on a reading already begun, this asks for the catalogue
        // and calls refresh once it is read; no programmer, or a serial bootloader, needs no
        // reading.
        if (!board.programmer.isEmpty() && !RunChecks::isSerialBootloader(board.programmer))
            ToolCatalogue::whenRead(m_parts.toolPath(), this, [this](const auto &) { refresh(); });
    }
    // The event is never consumed, so the tab is still shown as usual.
    return QObject::eventFilter(watched, event);
}

SessionUsbProgrammers::~SessionUsbProgrammers() = default;

void SessionUsbProgrammers::refresh()
{
    const auto hide = [this] {
        for (QWidget *widget : {static_cast<QWidget *>(m_parts.label),
                                static_cast<QWidget *>(m_parts.usbMenu),
                                static_cast<QWidget *>(m_parts.note)})
            widget->setVisible(false);
    };
    // Not const, because Boards::describe fills it in below before its USB fields are consulted.
    Board board = SessionControls::chosenBoard(m_parts.programmerMenu, m_parts.partMenu, QString());
    // The bootloaders talk over the board's serial port; nothing needs reading for them.
    if (board.programmer.isEmpty() || RunChecks::isSerialBootloader(board.programmer)) {
        hide();
        return;
    }
    const QString toolPath = m_parts.toolPath();
    const auto read = ToolCatalogue::ifRead(toolPath);
    // wait_for with zero seconds only polls, so refresh never blocks the window on a reading.
    if (!read.valid() || read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Shown once avrdude has said how the programmer connects (a reading that has begun is
        // waited for; none is begun here, which would put it on the start-up path).
        hide();
        // When a reading is under way, refresh runs again when it finishes, and the row then
        // appears if the programmer uses USB.
        if (read.valid())
            ToolCatalogue::whenRead(toolPath, this, [this](const auto &) { refresh(); });
        return;
    }
    const std::shared_ptr<const ToolCatalogue> &catalogue = read.get();
    Boards::describe(board, catalogue.get(), *m_parts.dictionary);
    if (!board.usesUsb()) {
        hide();
        return;
    }
    // Made once and kept even if a non-USB programmer is chosen later; each change it reports then
    // just hides the row again.
    if (!m_watch) {
        m_watch = new UsbDeviceWatch(UsbDeviceWatch::Options(), this);
        connect(m_watch, &UsbDeviceWatch::changed, this, &SessionUsbProgrammers::refresh);
        m_watch->start();
    }
    const QList<UsbDevice> plugged = UsbDevices::matching(UsbDevices::list(),
                                                          board.usbVendorIds,
                                                          board.usbProductIds);
    const QString kept = SessionSettings::stringValue(*m_parts.dictionary,
                                                      SessionKeys::usbSerialNumber);
    QComboBox *menu = m_parts.usbMenu;
    menu->clear();
    // Empty data stands for no serial number: choosing it makes chosen remove the key from the
    // session.
    menu->addItem(tr("Any one plugged in"), QString());
    // An empty kept value needs no entry of its own; otherwise it counts as plugged in only when a
    // listed device has that serial number.
    bool keptPlugged = kept.isEmpty();
    for (const UsbDevice &device : plugged) {
        if (device.serialNumber.isEmpty())
            continue; // avrdude can name only a programmer with a serial number
        menu->addItem(UsbDevices::describe(device), device.serialNumber);
        keptPlugged = keptPlugged || device.serialNumber == kept;
    }
    // A kept serial number that is absent stays listed, so the choice is not lost. For example,
    // kept "A1" with only "B2" plugged in gives the items Any, B2 and "A1 (not plugged in)".
    if (!keptPlugged)
        menu->addItem(tr("Serial number %1 (not plugged in)").arg(kept), kept);
    // findData gives -1 on a miss, and max turns that into item 0.
    menu->setCurrentIndex(std::max(0, menu->findData(kept)));

    const QString name = board.programmerName.isEmpty() ? board.programmer : board.programmerName;
    // These counts include devices with no serial number, which the menu leaves out.
    if (plugged.isEmpty())
        m_parts.note->setText(tr("None plugged in: plug in the %1.").arg(name));
    else if (plugged.size() == 1)
        m_parts.note->setText(tr("One plugged in."));
    else
        m_parts.note->setText(tr("%1 plugged in: choose the one to use.").arg(plugged.size()));
    for (QWidget *widget : {static_cast<QWidget *>(m_parts.label),
                            static_cast<QWidget *>(m_parts.usbMenu),
                            static_cast<QWidget *>(m_parts.note)})
        widget->setVisible(true);
}

void SessionUsbProgrammers::chosen(int index)
{
    // Writes straight into the session dictionary; item 0's empty data removes the key rather than
    // storing an empty string.
    const QString serial = m_parts.usbMenu->itemData(index).toString();
    if (serial.isEmpty())
        m_parts.dictionary->remove(SessionKeys::usbSerialNumber);
    else
        m_parts.dictionary->insert(SessionKeys::usbSerialNumber, serial);
}
