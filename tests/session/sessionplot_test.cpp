// The plot in a session's terminal window: its tool bar action, its keys in the session file, and
// nothing of it (nor of Qt Charts) made before it is shown.
#include "sessionfixture.h"

#include "model/sessionsettings.h"
#include "session/sessionterminalactions.h"
#include "terminal/plotchart.h"
#include "terminal/plotview.h"
#include "terminal/terminalplot.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QToolBar>

namespace {

TEST(SessionPlot, OlderFilesOpenUnchangedAndNothingIsMadeUntilShown)
{
    PlotChartLibrary::setDirectory(QStringLiteral(PLOTCHART_DIR));
    SessionFixture fixture;
    auto session = fixture.named(QStringLiteral("/tmp/plot.flashkit"),
                                 {{SessionKeys::terminalHexView, true}});
    TerminalPlot *plot = session->sessionTerminal().actions().plot();
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->action()->text(), QStringLiteral("Plot"));
    EXPECT_TRUE(
            session->terminalWindow()->findChild<QToolBar *>()->actions().contains(plot->action()));
    EXPECT_FALSE(plot->action()->isChecked());
    session->settingsForm().collectSettings();
    EXPECT_FALSE(session->document().hasUnsavedChanges());
    EXPECT_FALSE(PlotChartLibrary::loaded()) << "a session without a plot loads no chart";

    // Shown in the file: made when the terminal window shows, with the file's window.
    auto shown = fixture.named(QStringLiteral("/tmp/plot2.flashkit"),
                               {{SessionKeys::terminalPlotShown, true},
                                {SessionKeys::terminalPlotWindow, QStringLiteral("500 points")}});
    TerminalPlot *shownPlot = shown->sessionTerminal().actions().plot();
    EXPECT_TRUE(shownPlot->action()->isChecked());
    EXPECT_EQ(shownPlot->view(), nullptr);
    EXPECT_FALSE(PlotChartLibrary::loaded());
    shown->terminalWindow()->show();
    ASSERT_NE(shownPlot->view(), nullptr);
    EXPECT_NE(shownPlot->view()->chart(), nullptr);
    EXPECT_EQ(shownPlot->view()->window(), (PlotModel::Window{500, PlotModel::Unit::Points}));
    shown->settingsForm().collectSettings();
    EXPECT_FALSE(shown->document().hasUnsavedChanges());

    // Hidden by the user: a change, kept as the key's absence; the window stays.
    shownPlot->action()->trigger();
    EXPECT_EQ(shownPlot->view(), nullptr);
    shown->settingsForm().collectSettings();
    EXPECT_TRUE(shown->document().hasUnsavedChanges());
    EXPECT_FALSE(shown->document().dictionary().contains(SessionKeys::terminalPlotShown));
    EXPECT_EQ(shown->document().dictionary().value(SessionKeys::terminalPlotWindow),
              QStringLiteral("500 points"));
    shown->terminalWindow()->hide();
}

} // namespace
