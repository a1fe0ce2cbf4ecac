/*
 * Wires the session window's run buttons, Run menu and tab bar to SessionRuns, SessionTerminal and
 * RunFeedbackView. The constructor hides the tab-specific buttons; tabSelected then shows the set
 * that matches the selected tab's label. Button clicks and Run menu actions call the same
 * SessionRuns methods. Escape goes through escapePressed, which cancels a port wait in preference
 * to aborting a run. The feedback view's summary is redrawn whenever the programmer, part or
 * serial port menu changes.
 */
#include "sessionruncontrols.h"
#include "ui_sessionwindow.h"

#include "session/runfeedbackview.h"
#include "session/sessionruns.h"
#include "session/sessionterminal.h"

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace {

// Tabs are matched by label text, so a tab whose label differs from these strings shows none of
// the tab-specific buttons.
const QString programTab = QStringLiteral("Program");
const QString dumpTab = QStringLiteral("Dump");
const QString terminalTab = QStringLiteral("Terminal");

} // namespace

SessionRunControls::SessionRunControls(Parts parts, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
{
    Ui::SessionWindow *ui = m_parts.ui;
    // Only the selected tab's buttons show, once the user has chosen a tab.
    for (QWidget *button : std::initializer_list<QWidget *>{ui->abortButton,
                                                            ui->readButton,
                                                            ui->readFuseButton,
                                                            ui->readEFuseButton,
                                                            ui->readHFuseButton,
                                                            ui->readLFuseButton,
                                                            ui->readLockButton,
                                                            ui->openTerminalButton,
                                                            ui->closeMessage})
        button->hide();
    // The constructor does not call tabSelected, so the hidden buttons stay hidden until the first
    // currentChanged.
    connect(ui->tabMenu, &QTabWidget::currentChanged, this, &SessionRunControls::tabSelected);

    for (QComboBox *menu : {ui->programmerMenu, ui->partNumberMenu, ui->serialPortMenu})
        connect(menu, &QComboBox::currentIndexChanged, this, &SessionRunControls::updateSummary);
    // Called once so the summary matches the menus before any of them changes.
    updateSummary();

    connectButtons();
    connectKeys();
}

void SessionRunControls::connectButtons()
{
    Ui::SessionWindow *ui = m_parts.ui;
    SessionRuns *runs = m_parts.runs;
    connect(ui->abortButton, &QPushButton::clicked, runs, &SessionRuns::abort);
    connect(ui->uploadButton, &QPushButton::clicked, runs, &SessionRuns::upload);
    connect(ui->readButton, &QPushButton::clicked, runs, &SessionRuns::dumpMemory);
    // Each fuse button is paired with its kind, so one loop connects all four.
    const std::pair<QPushButton *, const ChipOperations::FuseKind *> fuseButtons[] = {
            {ui->readFuseButton, &ChipOperations::fuse},
            {ui->readEFuseButton, &ChipOperations::eFuse},
            {ui->readHFuseButton, &ChipOperations::hFuse},
            {ui->readLFuseButton, &ChipOperations::lFuse},
    };
    for (const auto &[button, fuseKind] : fuseButtons) {
        // A plain copy of the binding is captured, since a lambda cannot capture a structured
        // binding before C++20.
        const ChipOperations::FuseKind *kind = fuseKind;
        // runs is the context object, so the connection ends when runs is destroyed.
        connect(button, &QPushButton::clicked, runs, [runs, kind] { runs->readFuse(*kind); });
    }
    connect(ui->openTerminalButton,
            &QPushButton::clicked,
            m_parts.terminal,
            &SessionTerminal::open);
}

void SessionRunControls::connectKeys()
{
    // The Run menu holds the keys, so that they can be found without reading tooltips.
    QMainWindow *window = m_parts.window;
    QMenuBar *bar = window->menuBar();
    auto *menu = new QMenu(tr("&Run"), bar);
    const QList<QAction *> menus = bar->actions();
    // Inserted before the second menu, right after the first (File); with fewer than two menus,
    // nullptr appends it at the end.
    bar->insertMenu(menus.size() > 1 ? menus.at(1) : nullptr, menu); // after File
    SessionRuns *runs = m_parts.runs;

    const QKeySequence uploadKey(Qt::CTRL | Qt::Key_U);
    QAction *upload = menu->addAction(tr("&Upload"));
    upload->setShortcut(uploadKey);
    connect(upload, &QAction::triggered, runs, &SessionRuns::upload);
    // The same key sequence is passed to RunFeedbackView::keepShortcut together with the window.
    RunFeedbackView::keepShortcut(window, uploadKey);
    connect(menu->addAction(tr("&Dump Flash and EEPROM")),
            &QAction::triggered,
            runs,
            &SessionRuns::dumpMemory);
    menu->addSeparator();
    const std::pair<QString, const ChipOperations::FuseKind *> reads[] = {
            {tr("Read &Fuse"), &ChipOperations::fuse},
            {tr("Read &Extended Fuse"), &ChipOperations::eFuse},
            {tr("Read &High Fuse"), &ChipOperations::hFuse},
            {tr("Read &Low Fuse"), &ChipOperations::lFuse},
    };
    for (const auto &[text, fuseKind] : reads) {
        const ChipOperations::FuseKind *kind = fuseKind;
        connect(menu->addAction(text), &QAction::triggered, runs, [runs, kind] {
            runs->readFuse(*kind);
        });
    }
    menu->addSeparator();
    QAction *abort = menu->addAction(tr("&Abort"));
    // Escape triggers escapePressed rather than SessionRuns::abort, so a pending port wait is
    // served first.
    abort->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(abort, &QAction::triggered, this, &SessionRunControls::escapePressed);

    // The key names are appended to the tooltips the form gives, so each tooltip names the key the
    // Run menu holds.
    m_parts.ui->uploadButton->setToolTip(m_parts.ui->uploadButton->toolTip() + tr(" (Ctrl+U)"));
    m_parts.ui->abortButton->setToolTip(m_parts.ui->abortButton->toolTip() + tr(" (Esc)"));
}

void SessionRunControls::tabSelected(int index)
{
    Ui::SessionWindow *ui = m_parts.ui;
    const QString label = ui->tabMenu->tabText(index);
    // A label that matches none of the three hides every tab-specific button.
    const bool program = label == programTab;
    const bool dump = label == dumpTab;
    const bool terminal = label == terminalTab;

    // The close message shows only on the Terminal tab while the terminal's line is connected, and
    // the open button only while the terminal is not opened.
    ui->closeMessage->setVisible(terminal && m_parts.terminal->lineConnected());
    for (QWidget *button : {ui->readButton,
                            ui->readFuseButton,
                            ui->readEFuseButton,
                            ui->readHFuseButton,
                            ui->readLFuseButton})
        button->setVisible(dump);
    ui->openTerminalButton->setVisible(terminal && !m_parts.terminal->opened());
    ui->uploadButton->setVisible(program);
}

void SessionRunControls::updateSummary()
{
    m_parts.feedback->updateSummary(m_parts.ui->programmerMenu,
                                    m_parts.ui->partNumberMenu,
                                    m_parts.ui->serialPortMenu);
}

void SessionRunControls::escapePressed()
{
    // While the feedback view waits for a port, Escape only cancels that wait and leaves the run
    // alone; otherwise it aborts the run.
    if (m_parts.feedback->isWaitingForPort())
        m_parts.feedback->cancelPortWait();
    else
        m_parts.runs->abort();
}
