#pragma once

#include <QObject>

class QMainWindow;
class RunFeedbackView;
class SessionRuns;
class SessionTerminal;

namespace Ui {
class SessionWindow;
}

// The session window's controls that start and stop runs: Upload, the reads of the Dump tab,
// Abort, and the Run menu with the same and their keys (Ctrl+U, Escape); each tab's buttons shown
// while it is selected; and the summary strip under the tabs following the programmer, part and
// port menus.
class SessionRunControls : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        Ui::SessionWindow *ui = nullptr;
        QMainWindow *window = nullptr;
        SessionRuns *runs = nullptr;
        RunFeedbackView *feedback = nullptr;
        SessionTerminal *terminal = nullptr;
    };
    // Everything in parts outlives this object.
    explicit SessionRunControls(Parts parts, QObject *parent = nullptr);

private:
    void connectButtons();
    void connectKeys();
    void tabSelected(int index);
    void updateSummary();
    void escapePressed();

    Parts m_parts;
};
