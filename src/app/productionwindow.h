#pragma once

#include "app/productionbench.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class Dialogs;
class PortEventGate;
class PortMonitor;
class ProductionSettingsForm;
class QLabel;
class QListWidget;
class QPushButton;
class SessionController;
class SystemPortDetails;
class SystemPortRegistry;

// The production bench of one session in a window of its own: Start and Stop, the counts of
// passed and failed boards, the last boards, and one large state that can be read from a metre
// away (green for a board that passed, red for one that failed, with a beep). Opened from the
// session's Run menu. While armed it watches the ports itself, so the session's own port alerts
// never hold it up.
class ProductionWindow : public QWidget
{
    Q_OBJECT

public:
    // Adds "Production Bench…" to the session window's Run menu; the window is made when first
    // opened and goes with the session.
    static void install(SessionController *controller, Dialogs *dialogs);

    ProductionWindow(SessionController *controller, Dialogs *dialogs);
    ~ProductionWindow() override;

    // The parts, for tests.
    QPushButton *startButton() const { return m_start; }
    QPushButton *stopButton() const { return m_stop; }
    QLabel *stateLabel() const { return m_state; }
    QLabel *countsLabel() const { return m_counts; }
    QListWidget *boardList() const { return m_boards; }
    ProductionBench *bench() const { return m_bench.get(); }
    ProductionSettingsForm *settingsForm() const { return m_settings; }

    // The last boards the list keeps.
    static constexpr int keptBoards = 50;

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void start();
    void stop();
    void stopped();
    void boardStarted(const ProductionBoard &board);
    void boardFinished(const ProductionBoard &board);
    void numberStored(qint64 next);
    void showState(const QString &text, const QColor &background);
    void updateControls();

    QPointer<SessionController> m_controller;
    Dialogs *m_dialogs = nullptr;
    QLabel *m_intro = nullptr;
    QLabel *m_state = nullptr;
    QLabel *m_counts = nullptr;
    QLabel *m_message = nullptr;
    ProductionSettingsForm *m_settings = nullptr;
    QListWidget *m_boards = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_stop = nullptr;
    bool m_closeWhenStopped = false;

    // Made on Start, gone after Stop: nothing of the bench exists until it is used.
    std::unique_ptr<SystemPortRegistry> m_registry;
    std::unique_ptr<SystemPortDetails> m_details;
    std::unique_ptr<PortEventGate> m_gate;
    std::unique_ptr<PortMonitor> m_monitor;
    std::unique_ptr<ProductionBench> m_bench;
};
