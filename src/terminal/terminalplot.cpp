#include "terminalplot.h"

#include "model/sessionsettings.h"
#include "terminal/plotview.h"
#include "terminal/terminal.h"

#include <QAction>
#include <QDockWidget>
#include <QEvent>
#include <QMainWindow>
#include <QToolBar>

TerminalPlot::TerminalPlot(QMainWindow *window,
                           QToolBar *toolBar,
                           Terminal *terminal,
                           Dialogs *dialogs)
    : QObject(window)
    , m_host(window)
    , m_terminal(terminal)
    , m_dialogs(dialogs)
    , m_action(toolBar->addAction(tr("Plot")))
{
    m_action->setObjectName(QStringLiteral("plotAction"));
    m_action->setCheckable(true);
    m_action->setToolTip(tr("Plot the numbers of each received line beside the terminal"));
    connect(m_action, &QAction::toggled, this, &TerminalPlot::setShown);
    // A plot shown in a session's file is made when its window first shows, not when it opens.
    window->installEventFilter(this);
}

TerminalPlot::~TerminalPlot() = default;

PlotView *TerminalPlot::view() const
{
    return m_dock ? static_cast<PlotView *>(m_dock->widget()) : nullptr;
}

void TerminalPlot::setShown(bool shown)
{
    if (!shown) {
        // Its memory and its connection to the terminal go with it.
        const bool wasBeside = m_dock && !m_dock->isFloating();
        delete m_dock;
        // The room it was given goes back to the terminal's window as the user had it.
        if (wasBeside && m_grown && m_host->isVisible())
            m_host->resize(m_host->width() - roomForPlot, m_host->height());
        m_grown = false;
        return;
    }
    if (!m_host->isVisible())
        return;
    build();
    // Room for it beside the terminal rather than half of the terminal's; a window that shows
    // with its plot (from the session's file) has its width already.
    m_host->resize(m_host->width() + roomForPlot, std::max(m_host->height(), 360));
    m_grown = true;
}

void TerminalPlot::build()
{
    if (m_dock)
        return;
    auto *view = new PlotView(m_terminal, m_dialogs);
    view->setWindow(m_plotWindow);
    connect(view, &PlotView::windowChanged, this, [this](const PlotModel::Window &window) {
        m_plotWindow = window;
    });
    m_dock = new QDockWidget(tr("Plot"), m_host);
    m_dock->setObjectName(QStringLiteral("plotDock"));
    // Hidden through the tool bar's action only, so that the two cannot disagree.
    m_dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    m_dock->setWidget(view);
    m_host->addDockWidget(Qt::RightDockWidgetArea, m_dock);
}

bool TerminalPlot::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Show && m_action->isChecked())
        build();
    return QObject::eventFilter(watched, event);
}

void TerminalPlot::showSettings(const QVariantMap &dictionary)
{
    m_plotWindow = PlotModel::windowFromName(
                           SessionSettings::stringValue(dictionary,
                                                        SessionKeys::terminalPlotWindow))
                           .value_or(PlotModel::Window());
    if (PlotView *shown = view())
        shown->setWindow(m_plotWindow);
    m_action->setChecked(
            SessionSettings::boolValue(dictionary, SessionKeys::terminalPlotShown, false));
}

void TerminalPlot::storeSettings(QVariantMap &dictionary) const
{
    const bool shown = m_action->isChecked();
    // A value of another kind that reads the same ("YES") stays as the file had it.
    if (!(dictionary.contains(SessionKeys::terminalPlotShown)
          && SessionSettings::boolValue(dictionary, SessionKeys::terminalPlotShown, !shown)
                     == shown)) {
        if (shown)
            dictionary.insert(SessionKeys::terminalPlotShown, true);
        else
            dictionary.remove(SessionKeys::terminalPlotShown);
    }
    const std::optional<PlotModel::Window> stored = PlotModel::windowFromName(
            SessionSettings::stringValue(dictionary, SessionKeys::terminalPlotWindow));
    if (dictionary.contains(SessionKeys::terminalPlotWindow) && stored == m_plotWindow)
        return;
    if (m_plotWindow == PlotModel::Window())
        dictionary.remove(SessionKeys::terminalPlotWindow);
    else
        dictionary.insert(SessionKeys::terminalPlotWindow, PlotModel::windowName(m_plotWindow));
}
