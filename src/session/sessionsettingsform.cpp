/*
 * Binds the session window's controls to keys of the document's dictionary through
 * ControlBindings, and handles the line-setting menus and the optional board and terminal parts
 * alongside them. showSettings moves values from the dictionary into the controls, and
 * collectSettings moves them back. The line menus are filled once in the constructor, so later
 * calls only select entries in them. setBoard and setTerminal must be called before showSettings
 * or collectSettings if those parts are to be included.
 */
#include "sessionsettingsform.h"
#include "ui_sessionwindow.h"

#include "model/catalogues.h"
#include "model/sessiondocument.h"
#include "model/sessionsettings.h"
#include "session/sessionboard.h"
#include "session/sessionportmenus.h"
#include "session/sessionterminal.h"

SessionSettingsForm::SessionSettingsForm(Ui::SessionWindow *ui,
                                         SessionDocument &document,
                                         SessionPortMenus &ports)
    : m_ui(ui)
    , m_document(document)
    , m_ports(ports)
{
    using Kind = ControlBindings::Binding::Kind;
    // A typed null gives the fourth field of each binding a pointer type. The two port bindings
    // point instead at the document's original port names.
    const QString *none = nullptr;
    m_bindings = ControlBindings({
            {m_ui->hexFileField, SessionKeys::hexPath, Kind::Text, none},
            {m_ui->eepromFileField, SessionKeys::eepromPath, Kind::Text, none},
            {m_ui->downloadDirectory, SessionKeys::downloadFolder, Kind::Text, none},
            {m_ui->partNumberMenu, SessionKeys::avrDevice, Kind::Title, none},
            {m_ui->programmerMenu, SessionKeys::programmer, Kind::Title, none},
            // A port the file named that is not present now stays in the file.
            {m_ui->serialPortMenu,
             SessionKeys::avrSerialPort,
             Kind::Title,
             &m_document.originalSerialPort()},
            {m_ui->terminalPortMenu,
             SessionKeys::terminalSerialPort,
             Kind::Title,
             &m_document.originalTerminalPort()},
            {m_ui->crlf, SessionKeys::terminalSendCrlf, Kind::Check, none},
            {m_ui->touchBox, SessionKeys::touchAt1200, Kind::Flag, none},
            {m_ui->fuseField, SessionKeys::fuse, Kind::Text, none},
            {m_ui->eFuseField, SessionKeys::eFuse, Kind::Text, none},
            {m_ui->hFuseField, SessionKeys::hFuse, Kind::Text, none},
            {m_ui->lFuseField, SessionKeys::lFuse, Kind::Text, none},
            {m_ui->lockField, SessionKeys::lock, Kind::Text, none},
    });
    const SessionControls::LineSettingMenus line = lineMenus();
    SessionControls::fillLineSettingMenus(line.baud, line.bits, line.parity, line.stopBits);
}

SessionControls::LineSettingMenus SessionSettingsForm::lineMenus() const
{
    return {m_ui->baudMenu, m_ui->bitsMenu, m_ui->parityMenu, m_ui->stopbitsMenu};
}

void SessionSettingsForm::showSettings()
{
    const QVariantMap &dictionary = m_document.dictionary();
    // The menus are filled before bindings.show, so Title bindings can find their rows.
    // followBoardIdentity runs after the serial menu has its selection.
    SessionControls::fillFromCatalogue(m_ui->partNumberMenu, Catalogues::part());
    SessionControls::fillFromCatalogue(m_ui->programmerMenu, Catalogues::programmer());
    m_ports.fillPortMenus();

    m_bindings.show(dictionary);
    if (m_board)
        m_board->show(dictionary);
    m_ports.followBoardIdentity();
    lineMenus().select(LineSettings::fromDictionary(dictionary));
    if (m_terminal)
        m_terminal->showSettings(dictionary);
}

void SessionSettingsForm::collectSettings()
{
    m_bindings.store(m_document.dictionary());
    if (m_board)
        m_board->store(m_document.dictionary());
    // The line settings are read from the menus' current selection, not kept in a binding.
    lineMenus().settings().writeTo(m_document.dictionary());
    if (m_terminal)
        m_terminal->storeSettings(m_document.dictionary());
}

void SessionSettingsForm::storeEdits(QObject *context)
{
    m_bindings.storeEdits(context, m_document.dictionary());
}

void SessionSettingsForm::showLineSummary()
{
    // Built from what the menus show now, not from the dictionary, so it reflects edits that have
    // not been collected.
    m_ui->designator->setText(lineMenus().settings().summary());
}
