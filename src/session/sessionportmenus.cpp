/*
 * Keeps a session's serial and terminal port menus in step with one PortTable. Every fill, rebuild
 * and lookup reads the table's stream names and paths, so a menu index names the same port in both
 * menus and in the table. BoardMemory, built over the document, records which board each menu's
 * choice carried, and followBoardIdentity later reselects it under its new name. Port details come
 * from the parts' source or, when there is none, from a SystemPortDetails made on first use.
 * rebuild captures each menu's choice before refilling it and restores it afterwards, handing
 * titles that vanished to the document and to alertLost.
 */
#include "sessionportmenus.h"

#include "model/sessiondocument.h"
#include "platform/dialogs.h"
#include "serial/boardidentity.h"
#include "serial/portdetails.h"
#include "serial/portmonitor.h"
#include "session/portmenuchoice.h"
#include "session/sessioncontrols.h"

#include <QComboBox>

#include <utility>

SessionPortMenus::SessionPortMenus(Parts parts)
    : m_parts(std::move(parts))
    , m_boardMemory(*m_parts.document)
{}

SessionPortMenus::~SessionPortMenus() = default;

int SessionPortMenus::findPorts()
{
    // The count the table's refresh returns is what the fill methods take as the number of names
    // to list.
    return m_ports.refresh(*m_parts.registry);
}

void SessionPortMenus::fillSerialPortMenu()
{
    fillSerialPortMenu(findPorts());
}

void SessionPortMenus::fillSerialPortMenu(int count)
{
    // The serial menu ends with "(Dynamic)", and its tooltips are given from every current port.
    SessionControls::fillPortMenu(m_parts.serialMenu, m_ports.stream(), count, true);
    SessionControls::describePortEntries(m_parts.serialMenu, currentPorts(), details());
}

void SessionPortMenus::fillPortMenus()
{
    std::optional<QList<SerialPort>> known;
    if (m_parts.monitor)
        known = m_parts.monitor->currentPorts();
    // With a monitor the registry is not asked at all; either way both menus are filled with the
    // same count.
    const int count = known ? m_ports.assign(*known) : findPorts();
    fillSerialPortMenu(count);
    fillTerminalPortMenu(count);
}

void SessionPortMenus::fillTerminalPortMenu(int count)
{
    SessionControls::fillPortMenu(m_parts.terminalMenu, m_ports.stream(), count, false);
    // Only the first count ports are described, matching the names fillPortMenu listed; this menu
    // has no "(Dynamic)" entry.
    SessionControls::describePortEntries(m_parts.terminalMenu,
                                         currentPorts().mid(0, count),
                                         details());
}

QList<SerialPort> SessionPortMenus::currentPorts() const
{
    return m_ports.ports();
}

PortDetailsSource &SessionPortMenus::details()
{
    if (m_parts.details)
        return *m_parts.details;
    // Made once and kept, so later calls share the same system source.
    if (!m_ownDetails)
        m_ownDetails = std::make_unique<SystemPortDetails>();
    return *m_ownDetails;
}

std::optional<SerialPort> SessionPortMenus::selectedPort() const
{
    const QComboBox *menu = m_parts.serialMenu;
    const int index = menu->currentIndex();
    // The index must lie inside the table and its text must still equal the table's name.
    // "(Dynamic)", past the last port, or an item left over from an older table therefore gives no
    // port.
    if (index < 0 || index >= m_ports.count()
        || menu->itemText(index) != m_ports.stream().at(index))
        return std::nullopt;
    return SerialPort{m_ports.stream().at(index), m_ports.path().at(index)};
}

void SessionPortMenus::portChosen(QComboBox *menu, const BoardMemory::Entry &entry, int index)
{
    const QList<SerialPort> ports = currentPorts();
    // "(Dynamic)" (or an item the table no longer backs) keeps no identity.
    if (index < 0 || index >= ports.size() || menu->itemText(index) != ports.at(index).name) {
        // BoardMemory is told the choice by its text alone, with no details, so no board is
        // recorded for it.
        m_boardMemory.chosen(entry, menu->itemText(index), nullptr);
        return;
    }
    // Details are looked up by the port's path, while the menu shows its name.
    const PortDetails portDetails = details().details(ports.at(index).path);
    m_boardMemory.chosen(entry, ports.at(index).name, &portDetails);
}

QStringList SessionPortMenus::followBoardIdentity()
{
    const std::pair<QComboBox *, const BoardMemory::Entry *> menus[]
            = {{m_parts.serialMenu, &BoardMemory::avrPort()},
               {m_parts.terminalMenu, &BoardMemory::terminalPort()}};
    QStringList said;
    std::optional<QList<DetailedPort>> ports; // looked up once, and only when needed
    for (const auto &[menu, entry] : menus) {
        // A title that is listed has been selected already, and wins.
        if (menu->currentIndex() >= 0 || !m_boardMemory.remembersBoard(*entry))
            continue;
        if (!ports)
            ports = withDetails(currentPorts(), details());
        // Only the ports this menu lists, in its order.
        QList<DetailedPort> listed;
        // Stops at the first mismatch, so listed is the prefix of the table the menu still shows.
        // For example, ports A, B, C and a menu showing A, B, (Dynamic) give A, B.
        for (int i = 0; i < ports->size() && i < menu->count(); ++i) {
            if (menu->itemText(i) != ports->at(i).port.name)
                break;
            listed.append(ports->at(i));
        }
        const std::optional<BoardMemory::Followed> followed = m_boardMemory.follow(*entry, listed);
        if (!followed)
            continue;
        // Selecting by index relies on listed matching the menu's first entries in order.
        menu->setCurrentIndex(followed->index);
        // Both menus on the same board: one line says it.
        if (said.contains(followed->message))
            continue;
        if (m_parts.say)
            m_parts.say(followed->message);
        said.append(followed->message);
    }
    return said;
}

SessionPortMenus::Vanished SessionPortMenus::rebuild(const QList<SerialPort> &ports)
{
    SessionDocument &document = *m_parts.document;
    Vanished vanished;
    // Captured before fillPortMenu refills the menu, so the choice can be put back by title
    // afterwards.
    const PortMenuChoice serial(m_parts.serialMenu);
    const int count = m_ports.assign(ports);
    SessionControls::fillPortMenu(m_parts.serialMenu, m_ports.stream(), count, true);
    SessionControls::describePortEntries(m_parts.serialMenu, currentPorts(), details());
    // A title the new enumeration no longer lists comes back as vanished and is handed to the
    // document's keepSerialPort.
    vanished.serial = serial.restore(m_parts.serialMenu, document.originalSerialPort());
    if (vanished.serial)
        document.keepSerialPort(*vanished.serial);
    // From the same enumeration as the serial pop-up, so an index names the same port in both.
    const PortMenuChoice terminal(m_parts.terminalMenu);
    fillTerminalPortMenu(count);
    vanished.terminal = terminal.restore(m_parts.terminalMenu, document.originalTerminalPort());
    if (vanished.terminal)
        document.keepTerminalPort(*vanished.terminal);
    return vanished;
}

void SessionPortMenus::alertLost(const Vanished &vanished,
                                 const std::function<bool(const QString &)> &expected) const
{
    const auto lost = [&expected](const std::optional<QString> &gone, const QComboBox *menu) {
        // A vanished port is a loss only when restore left its menu without a selection and
        // expected does not claim the name.
        return gone && menu->currentIndex() < 0 && !expected(*gone);
    };
    if (lost(vanished.serial, m_parts.serialMenu)) {
        const Refusal alert = PortMenuChoice::serialPortDisappeared();
        m_parts.dialogs->alert(alert.message, alert.informative);
    }
    if (lost(vanished.terminal, m_parts.terminalMenu)) {
        const Refusal alert = PortMenuChoice::terminalPortDisappeared();
        m_parts.dialogs->alert(alert.message, alert.informative);
    }
}
