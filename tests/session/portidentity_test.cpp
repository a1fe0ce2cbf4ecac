// The session's ports described and followed: tooltips on both port menus, the board's identity
// kept when a port is chosen, and a board found again under another name when the session opens
// or the ports change. Real pseudo-terminals behind links in a temporary folder stand in for
// the devices; the device registry's answers are recorded properties.
#include "fakeportdetails.h"
#include "pty.h"
#include "sessionfixture.h"
#include "ui_sessionwindow.h"

#include "model/plistfile.h"
#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "serial/boardidentity.h"
#include "serial/extraports.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "session/console.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>

#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens and closes a port menu's list, as a user looking at the ports does.
void showList(QComboBox *menu)
{
    menu->showPopup();
    menu->hidePopup();
}

using Keys = std::pair<QString, QString>; // title key, identity key
const Keys avr{SessionKeys::avrSerialPort, SessionKeys::avrSerialPortIdentity};
const Keys terminal{SessionKeys::terminalSerialPort, SessionKeys::terminalSerialPortIdentity};

dev_t deviceNumber(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_rdev : 0;
}

// As the registry records an Uno (with a serial number) and a CH340 clone (without one).
DeviceRecord unoRecord()
{
    DeviceRecord record;
    record.hasParent = true;
    record.usbAttributes = {{"idVendor", "2341"},
                            {"idProduct", "0043"},
                            {"product", "Arduino Uno"},
                            {"serial", "8573"}};
    record.usbDevicePath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    record.driver = "cdc_acm";
    return record;
}

DeviceRecord cloneRecord()
{
    DeviceRecord record;
    record.hasParent = true;
    record.usbAttributes = {{"idVendor", "1a86"}, {"idProduct", "7523"}};
    record.usbDevicePath = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    record.driver = "ch341-uart";
    return record;
}

const QString unoIdentity = QStringLiteral("usb-serial:8573");

class PortIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_uno.isOpen() && m_clone.isOpen() && m_plain.isOpen());
        qputenv(ExtraPorts::environmentVariable, QFile::encodeName(m_dir.filePath("ttyV*")));
        m_recorded[deviceNumber(m_uno.slavePath())] = unoRecord();
        m_recorded[deviceNumber(m_clone.slavePath())] = cloneRecord();
    }
    void TearDown() override { qunsetenv(ExtraPorts::environmentVariable); }

    SystemPortDetails::Options recordedOptions()
    {
        SystemPortDetails::Options options;
        options.byIdFolder = m_dir.filePath("by-id");
        options.lookup = [this](dev_t device) -> std::optional<DeviceRecord> {
            const auto found = m_recorded.find(device);
            return found == m_recorded.end() ? std::nullopt : std::optional(found->second);
        };
        return options;
    }

    void link(const PseudoTerminal &device, const QString &name)
    {
        ASSERT_TRUE(device.linkAs(m_dir.filePath(name))) << name.toStdString();
    }
    void unlink(const QString &name)
    {
        ASSERT_EQ(::unlink(QFile::encodeName(m_dir.filePath(name)).constData()), 0);
    }

    SessionServices services()
    {
        SessionServices services = fixture.services();
        services.registry = &m_registry;
        services.details = &m_details;
        return services;
    }
    std::unique_ptr<SessionController> untitled()
    {
        return std::unique_ptr<SessionController>(
                SessionController::createUntitled(QStringLiteral("Untitled 1"),
                                                  nullptr,
                                                  "/usr",
                                                  services()));
    }
    // A session file on disk, opened as the application opens one.
    std::unique_ptr<SessionController> opened(const QVariantMap &file)
    {
        EXPECT_TRUE(PlistFile::write(sessionPath(), file));
        std::optional<SessionDocument> document = SessionDocument::open(sessionPath());
        EXPECT_TRUE(document);
        if (!document)
            return nullptr;
        return std::unique_ptr<SessionController>(
                SessionController::createFromDocument(std::move(*document), "/usr", services()));
    }
    QString sessionPath() const { return m_dir.filePath("board.flashkit"); }
    QVariantMap onDisk() const { return PlistFile::read(sessionPath()).value_or(QVariantMap()); }

    // The user picks an item, as the menu reports a choice.
    static void choose(QComboBox *menu, const QString &title)
    {
        const int index = menu->findText(title);
        ASSERT_GE(index, 0) << title.toStdString();
        menu->setCurrentIndex(index);
        emit menu->activated(index);
    }
    // The window closes as the user closes it; true when it closed.
    bool closeWindow(SessionController &controller) { return controller.window()->close(); }

    SessionFixture fixture;
    QTemporaryDir m_dir;
    PseudoTerminal m_uno;
    PseudoTerminal m_clone;
    PseudoTerminal m_plain; // a pseudo-terminal the registry knows nothing of
    std::map<dev_t, DeviceRecord> m_recorded;
    SystemPortRegistry m_registry;
    SystemPortDetails m_details{recordedOptions()};
};

QString consoleText(SessionController &controller)
{
    return controller.ui()->textView->toPlainText();
}

// Both port menus rebuilt from a fresh enumeration, each keeping its selection by title (none
// when its port is gone), as the session does when the ports change.
void rebuildPortMenus(SessionController &controller)
{
    QComboBox *serial = controller.ui()->serialPortMenu;
    QComboBox *term = controller.ui()->terminalPortMenu;
    const QString serialTitle = serial->currentIndex() < 0 ? QString() : serial->currentText();
    const QString termTitle = term->currentIndex() < 0 ? QString() : term->currentText();
    controller.portMenus().fillPortMenus();
    serial->setCurrentIndex(serialTitle.isNull() ? -1 : serial->findText(serialTitle));
    term->setCurrentIndex(termTitle.isNull() ? -1 : term->findText(termTitle));
}

TEST_F(PortIdentityTest, eachEntryOfBothPortMenusSaysWhatIsBehindIt)
{
    link(m_uno, "ttyV0");
    link(m_clone, "ttyV1");
    link(m_plain, "ttyV2");
    auto controller = untitled();
    const QString dash = QStringLiteral(" \u2014 ");
    const std::map<QString, QString> expected{
            {"ttyV0",
             "ttyV0" + dash + "link to " + m_uno.slavePath()
                     + ": Arduino Uno (2341:0043), serial 8573"},
            {"ttyV1",
             "ttyV1" + dash + "link to " + m_clone.slavePath() + ": USB device (1a86:7523)"},
            {"ttyV2", "ttyV2" + dash + "link to the pseudo-terminal " + m_plain.slavePath()},
    };
    for (QComboBox *menu : {controller->ui()->serialPortMenu, controller->ui()->terminalPortMenu}) {
        // Read when the list is first shown, not when the window opens.
        EXPECT_TRUE(menu->itemData(0, Qt::ToolTipRole).toString().isEmpty());
        showList(menu);
        for (const auto &[title, tip] : expected) {
            const int index = menu->findText(title);
            ASSERT_GE(index, 0) << menu->objectName().toStdString() << " " << title.toStdString();
            EXPECT_EQ(menu->itemData(index, Qt::ToolTipRole).toString(), tip)
                    << menu->objectName().toStdString();
        }
    }
    QComboBox *serial = controller->ui()->serialPortMenu;
    EXPECT_FALSE(serial->itemData(serial->count() - 1, Qt::ToolTipRole).toString().isEmpty())
            << "(Dynamic) says what it does";

    // A rebuild after the ports change describes the new set.
    unlink("ttyV0");
    link(m_uno, "ttyV7");
    rebuildPortMenus(*controller);
    for (QComboBox *menu : {serial, controller->ui()->terminalPortMenu}) {
        showList(menu);
        EXPECT_EQ(menu->findText("ttyV0"), -1);
        EXPECT_EQ(menu->itemData(menu->findText("ttyV7"), Qt::ToolTipRole).toString(),
                  "ttyV7" + dash + "link to " + m_uno.slavePath()
                          + ": Arduino Uno (2341:0043), serial 8573");
    }
}

TEST_F(PortIdentityTest, choosingAPortKeepsTheBoardsIdentityButNotForDynamic)
{
    link(m_uno, "ttyV0");
    link(m_clone, "ttyV1");
    link(m_plain, "ttyV2");
    auto controller = untitled();
    QComboBox *serial = controller->ui()->serialPortMenu;
    QComboBox *term = controller->ui()->terminalPortMenu;
    const QString cloneIdentity = QStringLiteral(
            "usb:1a86:7523@/devices/pci0000:00/0000:00:14.0/usb1/1-3");

    struct Step
    {
        QComboBox *menu;
        Keys keys;
        QString title;
        QString identity; // empty: the key is absent
    };
    const Step steps[] = {
            {serial, avr, "ttyV0", unoIdentity},
            {term, terminal, "ttyV1", cloneIdentity},
            {serial, avr, "ttyV1", cloneIdentity},
            {serial, avr, "(Dynamic)", {}},
            {term, terminal, "ttyV2", {}}, // a port without identity drops the earlier one
    };
    for (const Step &step : steps) {
        choose(step.menu, step.title);
        const QVariantMap &dictionary = controller->document().dictionary();
        if (step.identity.isEmpty())
            EXPECT_FALSE(dictionary.contains(step.keys.second)) << step.title.toStdString();
        else
            EXPECT_EQ(dictionary.value(step.keys.second).toString(), step.identity)
                    << step.title.toStdString();
    }
    // Only the two new keys were added: the existing keys are as the controls give them.
    controller->settingsForm().collectSettings();
    EXPECT_EQ(controller->document().dictionary().value(SessionKeys::avrSerialPort).toString(),
              "(Dynamic)");
    EXPECT_EQ(controller->document().dictionary().value(SessionKeys::terminalSerialPort).toString(),
              "ttyV2");
}

TEST_F(PortIdentityTest, aBoardWhoseTitleVanishedIsSelectedUnderItsNewName)
{
    link(m_clone, "ttyV0");
    link(m_uno, "ttyV4");
    QVariantMap file{{SessionKeys::programmer, "Arduino UNO"},
                     {SessionKeys::avrSerialPort, "ttyACM0"},
                     {SessionKeys::avrSerialPortIdentity, unoIdentity},
                     {SessionKeys::terminalSerialPort, "ttyACM0"},
                     {SessionKeys::terminalSerialPortIdentity, unoIdentity}};
    auto controller = opened(file);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->ui()->serialPortMenu->currentText(), "ttyV4");
    EXPECT_EQ(controller->ui()->terminalPortMenu->currentText(), "ttyV4");
    // Said once, as a plain line, though both menus followed the board.
    EXPECT_EQ(consoleText(*controller).count("ttyACM0 is now ttyV4"), 1)
            << consoleText(*controller).toStdString();
    EXPECT_EQ(controller->ui()->runStatus->text(), "ttyACM0 is now ttyV4");
    EXPECT_EQ(controller->portMenus().followBoardIdentity(), QStringList())
            << "nothing more to follow";

    // Following the board is no change of the user's: closing asks nothing, and the file then
    // names the board's port as it is now.
    controller->settingsForm().collectSettings();
    EXPECT_FALSE(controller->document().hasUnsavedChanges());
    // Unplugged again: the name kept for a menu without selection is the board's new one.
    unlink("ttyV4");
    rebuildPortMenus(*controller);
    ASSERT_EQ(controller->ui()->serialPortMenu->currentIndex(), -1);
    controller->settingsForm().collectSettings();
    EXPECT_EQ(controller->document().dictionary().value(SessionKeys::avrSerialPort).toString(),
              "ttyV4");
    EXPECT_FALSE(controller->document().hasUnsavedChanges());
    ASSERT_TRUE(closeWindow(*controller));
    EXPECT_EQ(fixture.dialogs.questions(), QStringList());
    const QVariantMap saved = onDisk();
    EXPECT_EQ(saved.value(SessionKeys::avrSerialPort).toString(), "ttyV4");
    EXPECT_EQ(saved.value(SessionKeys::terminalSerialPort).toString(), "ttyV4");
    EXPECT_EQ(saved.value(SessionKeys::avrSerialPortIdentity).toString(), unoIdentity);
}

TEST_F(PortIdentityTest, aTitleThatIsPresentWinsOverTheIdentity)
{
    link(m_clone, "ttyV0"); // the remembered name, now another board
    link(m_uno, "ttyV4");
    auto controller = opened({{SessionKeys::avrSerialPort, "ttyV0"},
                              {SessionKeys::avrSerialPortIdentity, unoIdentity},
                              {SessionKeys::terminalSerialPort, "ttyV0"},
                              {SessionKeys::terminalSerialPortIdentity, unoIdentity}});
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->ui()->serialPortMenu->currentText(), "ttyV0");
    EXPECT_EQ(controller->ui()->terminalPortMenu->currentText(), "ttyV0");
    EXPECT_FALSE(consoleText(*controller).contains("is now"));
    EXPECT_EQ(controller->portMenus().followBoardIdentity(), QStringList());
    controller->settingsForm().collectSettings();
    EXPECT_FALSE(controller->document().hasUnsavedChanges());
}

TEST_F(PortIdentityTest, onlyChoosingAnotherPortCountsAsAChange)
{
    link(m_uno, "ttyV0");
    link(m_clone, "ttyV1");
    // A file from before identities: choosing its own port again adds the identity quietly,
    // and the file gets it when the session closes.
    {
        auto controller = opened({{SessionKeys::avrSerialPort, "ttyV0"}});
        ASSERT_TRUE(controller);
        choose(controller->ui()->serialPortMenu, "ttyV0");
        EXPECT_EQ(controller->document().dictionary().value(SessionKeys::avrSerialPortIdentity),
                  unoIdentity);
        ASSERT_TRUE(closeWindow(*controller));
        EXPECT_EQ(fixture.dialogs.questions(), QStringList());
        EXPECT_EQ(onDisk().value(SessionKeys::avrSerialPortIdentity).toString(), unoIdentity);
    }
    // Another port is a change the user is asked about.
    {
        auto controller = opened({{SessionKeys::avrSerialPort, "ttyV0"}});
        ASSERT_TRUE(controller);
        choose(controller->ui()->terminalPortMenu, "ttyV1");
        fixture.dialogs.answerClose(Dialogs::CloseAnswer::DontSave);
        ASSERT_TRUE(closeWindow(*controller));
        EXPECT_EQ(fixture.dialogs.questions().size(), 1);
        EXPECT_FALSE(onDisk().contains(SessionKeys::terminalSerialPortIdentity));
    }
}

// The board is unplugged and comes back under another name while the session is open; the
// session hears of each change from the port monitor, as in the application.
TEST_F(PortIdentityTest, aBoardThatComesBackUnderAnotherNameIsFollowedWhileOpen)
{
    link(m_uno, "ttyV0");
    link(m_clone, "ttyV1");
    auto controller = opened(
            {{SessionKeys::avrSerialPort, "ttyV1"}, {SessionKeys::terminalSerialPort, "ttyV1"}});
    ASSERT_TRUE(controller);
    // The user moves both menus to the Uno.
    choose(controller->ui()->serialPortMenu, "ttyV0");
    choose(controller->ui()->terminalPortMenu, "ttyV0");

    PortEventGate gate;
    PortMonitor monitor(m_registry, gate, std::make_unique<LinuxPortWatch>());
    int events = 0;
    QObject::connect(&monitor, &PortMonitor::portsChanged, controller.get(), [&] {
        controller->serialPortsChanged(true, monitor.ports());
        ++events;
    });
    monitor.start();
    const auto statusLine = [&] {
        return controller->ui()->runStatus->text();
    };

    // Renamed in one step, as a board that re-enumerates at once: followed, no alert.
    ASSERT_EQ(::rename(QFile::encodeName(m_dir.filePath("ttyV0")).constData(),
                       QFile::encodeName(m_dir.filePath("ttyV2")).constData()),
              0);
    WAIT_FOR(controller->ui()->serialPortMenu->currentText() == "ttyV2");
    EXPECT_EQ(controller->ui()->terminalPortMenu->currentText(), "ttyV2");
    EXPECT_EQ(statusLine(), "ttyV0 is now ttyV2");
    EXPECT_EQ(consoleText(*controller).count("ttyV0 is now ttyV2"), 1);
    EXPECT_TRUE(fixture.dialogs.alerts().isEmpty());

    // Unplugged: both selected ports have vanished, and the user is told so.
    unlink("ttyV2");
    WAIT_FOR(fixture.dialogs.alerts().size() == 2);
    EXPECT_EQ(fixture.dialogs.alerts().at(0).message, "Selected serial Port disappeared.");
    EXPECT_EQ(fixture.dialogs.alerts().at(1).message, "Selected terminal Port disappeared.");
    EXPECT_EQ(controller->ui()->serialPortMenu->currentIndex(), -1);

    // Back under a third name.
    const int before = events;
    link(m_uno, "ttyV3");
    WAIT_FOR(events > before && controller->ui()->serialPortMenu->currentText() == "ttyV3");
    EXPECT_EQ(controller->ui()->terminalPortMenu->currentText(), "ttyV3");
    EXPECT_EQ(statusLine(), "ttyV2 is now ttyV3");
    EXPECT_EQ(fixture.dialogs.alerts().size(), 2);

    // The user did change the ports (ttyV1 to the Uno): that change, and no other, is asked about.
    fixture.dialogs.answerClose(Dialogs::CloseAnswer::Save);
    ASSERT_TRUE(closeWindow(*controller));
    // Followed, told and saved without a terminal window.
    EXPECT_FALSE(controller->sessionTerminal().windowBuilt());
    EXPECT_EQ(fixture.dialogs.questions().size(), 1);
    const QVariantMap saved = onDisk();
    EXPECT_EQ(saved.value(SessionKeys::avrSerialPort).toString(), "ttyV3");
    EXPECT_EQ(saved.value(SessionKeys::avrSerialPortIdentity).toString(), unoIdentity);
    EXPECT_EQ(saved.value(SessionKeys::terminalSerialPortIdentity).toString(), unoIdentity);
}

} // namespace
