#pragma once

#include "terminal/plotmodel.h"

#include <QString>
#include <QWidget>

// The drawing of a plot. Its one implementation draws with Qt Charts and lives in a library of its
// own that is loaded when the first plot opens, so that a start-up (and a session that never
// plots) does not load Qt Charts.
class PlotChart : public QWidget
{
public:
    using QWidget::QWidget;
    ~PlotChart() override = default;
    // Draws frame in place of what was drawn.
    virtual void showFrame(const PlotFrame &frame) = 0;
};

// Finds and loads the chart library at first use; later calls reuse it.
namespace PlotChartLibrary {
// The library's file name, and where it is looked for: the folder set below, else
// "../lib/flashkit" beside the program's own folder (the build tree and an installation alike).
inline constexpr char fileName[] = "libflashkit-plotchart.so";
void setDirectory(const QString &directory);
QString path();
// A new chart, or nothing with the reason in error when the library would not load.
PlotChart *create(QWidget *parent, QString *error);
// Whether the library has been loaded into the process.
bool loaded();
} // namespace PlotChartLibrary

// The library's entry point, a C function of this name.
using PlotChartFactory = PlotChart *(*)(QWidget *parent);
inline constexpr char plotChartFactoryName[] = "flashkit_createPlotChart";
