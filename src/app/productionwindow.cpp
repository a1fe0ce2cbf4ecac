/*
 * Runs a session's production bench in a window of its own. The Run menu entry that install adds
 * creates the window only when first used. Start builds the port registry, details, event gate,
 * monitor and bench, and hands the bench the saved session file. From then on the bench's signals
 * drive the large state label, the counts and the list of recent boards. Stop asks the bench to
 * end; its stopped signal tears the port objects down on a later event-loop turn and then closes
 * the window if a close was waiting on running boards.
 */
#include "productionwindow.h"

#include "app/productionplan.h"
#include "app/productionsettingsform.h"
#include "platform/dialogs.h"
#include "serial/extraportmatches.h"
#include "serial/linuxportwatch.h"
#include "serial/porteventgate.h"
#include "serial/portmonitor.h"
#include "serial/systemportregistry.h"
#include "session/sessioncontroller.h"
#include "tool/packagepath.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QColor passedColour(0x2e, 0xa0, 0x43);
const QColor failedColour(0xd0, 0x21, 0x21);
const QColor busyColour(0xe0, 0xa0, 0x00);
const QColor idleColour(0x80, 0x80, 0x80);

// Builds one list line per board, e.g. "#3  14:02:11  ttyUSB0  serial 1005  PASS  4.2 s". A failed
// board breaks out of the switch to the FAIL form, whose error text is simplified so that newlines
// and runs of spaces collapse to single spaces and the item stays on one line.
QString boardText(const ProductionBoard &board)
{
    QString text = QStringLiteral("#%1  %2  %3")
                           .arg(board.number)
                           .arg(board.record.time.toString(QStringLiteral("HH:mm:ss")), board.port);
    if (board.record.serialNumber)
        text += QStringLiteral("  serial %1").arg(quint64(*board.record.serialNumber));
    switch (board.state) {
    case ProductionBoard::State::Running:
        return text + QStringLiteral("  programming…");
    case ProductionBoard::State::Passed:
        return text + QStringLiteral("  PASS  %1 s").arg(board.record.seconds, 0, 'f', 1);
    case ProductionBoard::State::Failed:
        break;
    }
    return text
           + QStringLiteral("  FAIL  %1 s  %2")
                     .arg(board.record.seconds, 0, 'f', 1)
                     .arg(board.record.error.simplified());
}

} // namespace

void ProductionWindow::install(SessionController *controller, Dialogs *dialogs)
{
    // With no session window, or no menu titled by the translated "&Run", there is nowhere to add
    // the entry and nothing is installed; if several menus match, the last one wins.
    if (!controller || !controller->window())
        return;
    QMenuBar *bar = controller->window()->menuBar();
    QMenu *run = nullptr;
    for (QAction *action : bar->actions())
        if (action->menu() && action->menu()->title() == QObject::tr("&Run"))
            run = action->menu();
    if (!run)
        return;
    run->addSeparator();
    QAction *open = run->addAction(QObject::tr("Production Bench…"));
    // The QPointer is on the heap so that both lambdas share one slot. It reads null once the
    // window is gone, so the next trigger makes a new window, and the destroyed handler deletes
    // both the window and the slot.
    auto *window = new QPointer<ProductionWindow>;
    QObject::connect(controller, &QObject::destroyed, [window] {
        delete window->data();
        delete window;
    });
    // The controller is the connection's context, so the entry stops acting once the session is
    // destroyed.
    QObject::connect(open, &QAction::triggered, controller, [controller, dialogs, window] {
        if (!*window)
            *window = new ProductionWindow(controller, dialogs);
        (*window)->show();
        (*window)->raise();
        (*window)->activateWindow();
    });
}

ProductionWindow::ProductionWindow(SessionController *controller, Dialogs *dialogs)
    : m_controller(controller)
    , m_dialogs(dialogs)
{
    setWindowTitle(tr("Production Bench — %1")
                           .arg(QFileInfo(controller->document().filename()).fileName()));
    auto *layout = new QVBoxLayout(this);
    m_intro = new QLabel(this);
    m_intro->setWordWrap(true);
    m_intro->setText(tr("Start programs every board that is plugged in from then on with this "
                        "session's images and fuses, verified, and logs each one beside the "
                        "session file."));
    layout->addWidget(m_intro);

    m_settings = new ProductionSettingsForm(controller,
                                            dialogs,
                                            PackagePath::toolPath(controller->packagePath()),
                                            this);
    layout->addWidget(m_settings);

    m_state = new QLabel(this);
    m_state->setAlignment(Qt::AlignCenter);
    m_state->setMinimumHeight(140);
    // Without this the label paints no background, and the colours that showState puts in the
    // palette would not show.
    m_state->setAutoFillBackground(true);
    QFont big = m_state->font();
    // Three times the base size, with 9 as a floor so that a font sized in pixels (point size -1)
    // still gives 27 points; the counts below use one and a half times, e.g. 9 * 3 / 2 = 13 in
    // integer arithmetic.
    big.setPointSize(std::max(big.pointSize(), 9) * 3);
    big.setBold(true);
    m_state->setFont(big);
    // Of the spare height, the state label takes 2 parts and the board list 3.
    layout->addWidget(m_state, 2);

    m_counts = new QLabel(this);
    QFont counts = m_counts->font();
    counts.setPointSize(std::max(counts.pointSize(), 9) * 3 / 2);
    m_counts->setFont(counts);
    layout->addWidget(m_counts);

    m_message = new QLabel(this);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_message);

    m_boards = new QListWidget(this);
    layout->addWidget(m_boards, 3);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    m_stop = new QPushButton(tr("Stop"), this);
    m_start = new QPushButton(tr("Start"), this);
    m_start->setDefault(true);
    buttons->addWidget(m_stop);
    buttons->addWidget(m_start);
    layout->addLayout(buttons);
    connect(m_start, &QPushButton::clicked, this, &ProductionWindow::start);
    connect(m_stop, &QPushButton::clicked, this, &ProductionWindow::stop);

    resize(560, 760);
    showState(tr("Stopped"), idleColour);
    m_counts->setText(tr("Passed: 0    Failed: 0"));
    m_settings->showSettings();
    updateControls();
}

ProductionWindow::~ProductionWindow() = default;

void ProductionWindow::showState(const QString &text, const QColor &background)
{
    m_state->setText(text);
    QPalette palette = m_state->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, Qt::white);
    m_state->setPalette(palette);
}

void ProductionWindow::updateControls()
{
    // Start is enabled only while no bench exists, and Stop only while the bench reports itself
    // armed. The counts are rewritten only while a bench exists, so the last counts stay on screen
    // after it is gone.
    const bool armed = m_bench && m_bench->isArmed();
    m_start->setEnabled(!m_bench);
    // The settings are the bench's while it runs.
    m_settings->setEnabled(!m_bench);
    m_stop->setEnabled(armed);
    if (m_bench)
        m_counts->setText(tr("Passed: %1    Failed: %2    Programming: %3")
                                  .arg(m_bench->passed())
                                  .arg(m_bench->failed())
                                  .arg(m_bench->runningBoards()));
}

void ProductionWindow::start()
{
    if (m_bench || !m_controller)
        return;
    SessionDocument &document = m_controller->document();
    // The form is rechecked first because the session window may have changed what the settings
    // depend on. A problem stops Start before any port object is made, and it is reported ahead of
    // the unsaved-session check.
    m_settings->recheck();
    if (const std::optional<Refusal> problem = m_settings->problem()) {
        m_message->setText(problem->informative.isEmpty()
                                   ? problem->message
                                   : problem->message + u'\n' + problem->informative);
        return;
    }
    if (document.untitled() || document.hasUnsavedChanges()) {
        m_message->setText(tr("Save the session first: the bench programs what the session "
                              "file holds and keeps its log and serial numbers beside it."));
        return;
    }
    // The watch's walker matches the extra-port patterns on its own thread and the registry reads
    // what it found, so the bench's enumerations never walk folders on the main thread.
    auto extraPortMatches = std::make_shared<ExtraPortMatches>();
    m_registry = std::make_unique<SystemPortRegistry>(extraPortMatches);
    m_details = std::make_unique<SystemPortDetails>();
    m_gate = std::make_unique<PortEventGate>();
    auto watch = std::make_unique<LinuxPortWatch>();
    watch->shareMatches(extraPortMatches);
    // Each object is made after the ones it is handed references to: the monitor gets the registry
    // and gate, and the bench gets the monitor, registry and details. Teardown in stopped() runs
    // in the reverse order.
    m_monitor = std::make_unique<PortMonitor>(*m_registry, *m_gate, std::move(watch));
    m_bench = std::make_unique<ProductionBench>(*m_monitor, *m_registry, *m_details);
    // The signals are connected before start() so that anything the bench reports while starting
    // already reaches the window.
    connect(m_bench.get(), &ProductionBench::boardStarted, this, &ProductionWindow::boardStarted);
    connect(m_bench.get(), &ProductionBench::boardFinished, this, &ProductionWindow::boardFinished);
    connect(m_bench.get(),
            &ProductionBench::serialNumberStored,
            this,
            &ProductionWindow::numberStored);
    connect(m_bench.get(), &ProductionBench::problem, this, [this](const QString &text) {
        m_message->setText(text);
    });
    connect(m_bench.get(), &ProductionBench::stopped, this, &ProductionWindow::stopped);
    // Without a Dialogs object every confirmation is answered no.
    const auto confirm = [this](const Refusal &text, const QString &accept) {
        return m_dialogs && m_dialogs->confirm(text.message, text.informative, accept);
    };
    const std::optional<Refusal> refusal = m_bench->start(document.filename(),
                                                          document.runDictionary(),
                                                          PackagePath::toolPath(
                                                                  m_controller->packagePath()),
                                                          confirm);
    // On refusal the bench is dropped before the monitor it was given. The registry, details and
    // gate stay until the next Start replaces them or the window is destroyed.
    if (refusal) {
        m_message->setText(refusal->informative.isEmpty()
                                   ? refusal->message
                                   : refusal->message + u'\n' + refusal->informative);
        m_bench.reset();
        m_monitor.reset();
        updateControls();
        return;
    }
    m_message->setText(tr("Programming %1. Log: %2")
                               .arg(m_bench->plan().ports.describe(), m_bench->logPath()));
    showState(tr("Plug in a board"), idleColour);
    updateControls();
}

void ProductionWindow::stop()
{
    if (!m_bench)
        return;
    // "Stopping…" shows only while boards are still being programmed; otherwise the state label is
    // left as it is.
    if (m_bench->runningBoards() > 0)
        showState(tr("Stopping…"), busyColour);
    m_bench->stop();
    updateControls();
}

void ProductionWindow::stopped()
{
    // The monitor stops watching at once, while the objects themselves survive until the deferred
    // step.
    m_monitor->stop();
    showState(tr("Stopped"), idleColour);
    // This is the bench's own signal: the bench and its port watch go once it has returned.
    QTimer::singleShot(0, this, [this] {
        m_bench.reset();
        m_monitor.reset();
        m_gate.reset();
        m_details.reset();
        m_registry.reset();
        updateControls();
        if (m_closeWhenStopped)
            close();
    });
    // This runs while the bench still exists, so Start stays disabled until the deferred reset has
    // run and calls updateControls again.
    updateControls();
}

void ProductionWindow::boardStarted(const ProductionBoard &board)
{
    // The newest board goes at the top, tagged with its number so that boardFinished can find it.
    // With keptBoards at 50, inserting a 51st item drops the oldest one from the bottom.
    m_boards->insertItem(0, boardText(board));
    m_boards->item(0)->setData(Qt::UserRole, board.number);
    while (m_boards->count() > keptBoards)
        delete m_boards->takeItem(m_boards->count() - 1);
    showState(tr("Programming %1").arg(board.port), busyColour);
    updateControls();
}

void ProductionWindow::boardFinished(const ProductionBoard &board)
{
    QListWidgetItem *item = nullptr;
    // A board whose line was trimmed away, because more than 50 boards started after it, gets a
    // fresh line at the top.
    for (int i = 0; i < m_boards->count() && !item; ++i)
        if (m_boards->item(i)->data(Qt::UserRole).toInt() == board.number)
            item = m_boards->item(i);
    if (!item) {
        m_boards->insertItem(0, QString());
        item = m_boards->item(0);
        item->setData(Qt::UserRole, board.number);
    }
    item->setText(boardText(board));
    // Any state other than Passed counts as a failure here: red text, a red state label and a
    // beep.
    const bool passed = board.state == ProductionBoard::State::Passed;
    item->setForeground(passed ? passedColour : failedColour);
    if (passed) {
        showState(tr("PASS  %1").arg(board.port), passedColour);
    } else {
        showState(tr("FAIL  %1").arg(board.port), failedColour);
        QApplication::beep();
    }
    updateControls();
}

void ProductionWindow::numberStored(qint64 next)
{
    // The file holds the next number now; the session's document holds it too, as saved, so a
    // later save neither asks about it nor writes an older number back.
    if (!m_controller)
        return;
    SessionDocument &document = m_controller->document();
    document.dictionary()[ProductionKeys::serialNext] = next;
    document.savedDictionary()[ProductionKeys::serialNext] = next;
    m_settings->showNext();
}

void ProductionWindow::changeEvent(QEvent *event)
{
    // Back from the session window, whose edits the settings may depend on.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !m_bench)
        m_settings->recheck();
    QWidget::changeEvent(event);
}

void ProductionWindow::closeEvent(QCloseEvent *event)
{
    // Boards being programmed are never left half-written: the window closes once they end.
    if (m_bench && m_bench->runningBoards() > 0) {
        // The close is ignored now; the deferred step in stopped() calls close() again once the
        // bench and ports are gone.
        m_closeWhenStopped = true;
        stop();
        event->ignore();
        return;
    }
    // When no board is running, an existing bench is still asked to stop, and the close goes ahead
    // at once.
    if (m_bench)
        stop();
    QWidget::closeEvent(event);
}
