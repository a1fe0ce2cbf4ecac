#pragma once

#include "session/controlbindings.h"
#include "session/sessioncontrols.h"

class QObject;
class SessionDocument;
class SessionBoard;
class SessionPortMenus;
class SessionTerminal;

namespace Ui {
class SessionWindow;
}

// The session window's controls as a view of the session's settings: shows the document's
// dictionary in them, collects what they show back into it, and sends each edit of a text field
// there as it is made.
class SessionSettingsForm
{
public:
    // Everything given outlives this object.
    SessionSettingsForm(Ui::SessionWindow *ui, SessionDocument &document, SessionPortMenus &ports);

    // Fills the catalogue, port and line-setting menus, then shows the settings in every bound
    // control and selects the remembered board's port when it came back under another name.
    void showSettings();
    // What the controls show, into the dictionary (before saving, and when the session ends).
    void collectSettings();
    // Every later edit of a text field reaches the dictionary at once; context owns the
    // connections.
    void storeEdits(QObject *context);

    // The terminal window's own settings (echo, line ending, views, control lines) are shown and
    // collected with the rest.
    void setTerminal(SessionTerminal *terminal) { m_terminal = terminal; }
    // So are the board's: programmer speed and avrdude's switches, and entries of avrdude's own
    // catalogue that the menus' built-in rows lack.
    void setBoard(SessionBoard *board) { m_board = board; }

    SessionControls::LineSettingMenus lineMenus() const;
    // The summary of the line settings under the menus ("9600 / 8-N-1").
    void showLineSummary();

private:
    Ui::SessionWindow *m_ui;
    SessionDocument &m_document;
    SessionPortMenus &m_ports;
    ControlBindings m_bindings;
    SessionTerminal *m_terminal = nullptr;
    SessionBoard *m_board = nullptr;
};
