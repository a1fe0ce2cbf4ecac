#pragma once

#include "terminal/plotmodel.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

class Dialogs;
class PlotView;
class QAction;
class QDockWidget;
class QMainWindow;
class QToolBar;
class Terminal;

// The terminal window's plot: a "Plot" action on its tool bar that shows the plot of what the
// terminal receives in a panel beside it. The panel (and the chart library with it) is made when
// it is first shown, and let go of when the user hides it; its settings live in the session.
class TerminalPlot : public QObject
{
    Q_OBJECT
public:
    TerminalPlot(QMainWindow *window, QToolBar *toolBar, Terminal *terminal, Dialogs *dialogs);
    ~TerminalPlot() override;

    QAction *action() const { return m_action; }
    // The plot while it is shown; nothing before it is first shown and after it is hidden.
    PlotView *view() const;
    PlotModel::Window plotWindow() const { return m_plotWindow; }

    // Absent keys are the defaults: hidden, the last 30 seconds.
    void showSettings(const QVariantMap &dictionary);
    void storeSettings(QVariantMap &dictionary) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setShown(bool shown);
    void build();

    QMainWindow *m_host;
    Terminal *m_terminal;
    Dialogs *m_dialogs;
    QAction *m_action;
    QPointer<QDockWidget> m_dock;
    static constexpr int roomForPlot = 420;
    bool m_grown = false; // the window was widened for the plot shown by the user
    PlotModel::Window m_plotWindow;
};
