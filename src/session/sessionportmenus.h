#pragma once

#include "serial/portregistry.h"
#include "serial/porttable.h"
#include "session/boardmemory.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class Dialogs;
class PortDetailsSource;
class PortMonitor;
class QComboBox;
class SessionDocument;

// A session's two port pop-ups over its port table: filled from an enumeration, their choices
// kept across port events, and the board on each followed when it comes back under another name.
class SessionPortMenus
{
public:
    struct Parts
    {
        QComboBox *serialMenu = nullptr;
        QComboBox *terminalMenu = nullptr;
        SessionDocument *document = nullptr;
        Dialogs *dialogs = nullptr;
        PortRegistry *registry = nullptr;
        // What is behind each port; none asks the system.
        PortDetailsSource *details = nullptr;
        // Told what following a board did ("ttyACM0 is now ttyACM1").
        std::function<void(const QString &)> say;
        // When given, the port menus of a window opening show its current enumeration.
        const PortMonitor *monitor = nullptr;
    };
    // Everything in parts outlives this object.
    explicit SessionPortMenus(Parts parts);
    ~SessionPortMenus();

    PortTable &table() { return m_ports; }
    const PortTable &table() const { return m_ports; }
    int findPorts();
    void fillSerialPortMenu();
    void fillSerialPortMenu(int count);
    void fillTerminalPortMenu(int count);
    // Both menus from one enumeration, when the window opens: the monitor's current one where
    // there is one, so that windows opened together do not enumerate once each.
    void fillPortMenus();
    QList<SerialPort> currentPorts() const;
    PortDetailsSource &details();
    // The listed port the serial menu selects; none for "(Dynamic)" or no selection.
    std::optional<SerialPort> selectedPort() const;

    // The user chose the item at index of the entry's menu.
    void portChosen(QComboBox *menu, const BoardMemory::Entry &entry, int index);
    // Selects, in each menu without a selection, the port that carries the remembered board under
    // another name, and says so (once for both menus on one board); returns what it said.
    QStringList followBoardIdentity();

    // The selected titles that an enumeration no longer lists, kept by the document.
    struct Vanished
    {
        std::optional<QString> serial;
        std::optional<QString> terminal;
    };
    // Both pop-ups from the enumeration, the choices kept by title.
    Vanished rebuild(const QList<SerialPort> &ports);
    // An alert for each vanished port that is a loss: its menu was left without a selection and
    // the caller does not expect the port to vanish.
    void alertLost(const Vanished &vanished,
                   const std::function<bool(const QString &)> &expected) const;

private:
    Parts m_parts;
    PortTable m_ports;
    BoardMemory m_boardMemory;
    std::unique_ptr<PortDetailsSource> m_ownDetails; // when the parts bring none
};
