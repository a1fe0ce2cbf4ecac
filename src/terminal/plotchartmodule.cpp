// The chart library loaded at the first plot: PlotChart drawn with Qt Charts.
#include "terminal/plotchart.h"

#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QVBoxLayout>
#include <QValueAxis>

namespace {

// Draws with one QChart inside a QChartView that fills the widget, with a time axis along the
// bottom and a value axis on the left; every series is attached to both axes.
class QtChartsPlot : public PlotChart
{
public:
    explicit QtChartsPlot(QWidget *parent)
        : PlotChart(parent)
        , m_chart(new QChart)
        , m_view(new QChartView(m_chart, this))
        , m_time(new QValueAxis(m_chart))
        , m_values(new QValueAxis(m_chart))
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_view);
        m_view->setObjectName(QStringLiteral("plotChartView"));
        m_chart->legend()->setVisible(true);
        m_chart->legend()->setAlignment(Qt::AlignBottom);
        // Animations would redraw between frames that come many times a second.
        m_chart->setAnimationOptions(QChart::NoAnimation);
        m_time->setTitleText(tr("Seconds"));
        m_time->setLabelFormat(QStringLiteral("%.1f"));
        m_values->setLabelFormat(QStringLiteral("%g"));
        m_chart->addAxis(m_time, Qt::AlignBottom);
        m_chart->addAxis(m_values, Qt::AlignLeft);
    }

    void showFrame(const PlotFrame &frame) override
    {
        // Surplus series are removed from the chart and deleted from the end, so the ones kept
        // stay matched to the frame's series by index.
        while (m_series.size() > frame.series.size()) {
            QLineSeries *gone = m_series.takeLast();
            m_chart->removeSeries(gone);
            delete gone;
        }
        for (qsizetype i = 0; i < frame.series.size(); ++i) {
            const PlotFrame::Series &data = frame.series.at(i);
            // A new series is made only when i reaches the end of the list, so the list grows in
            // step with the loop.
            if (i == m_series.size()) {
                auto *series = new QLineSeries;
                m_chart->addSeries(series);
                series->attachAxis(m_time);
                series->attachAxis(m_values);
                m_series.append(series);
            }
            QLineSeries *series = m_series.at(i);
            if (series->name() != data.name)
                series->setName(data.name);
            // replace swaps in the whole point list at once, instead of adding the points one by
            // one.
            series->replace(data.points);
        }
        m_time->setRange(frame.xMin, frame.xMax);
        m_values->setRange(frame.yMin, frame.yMax);
    }

private:
    QChart *m_chart;
    QChartView *m_view;
    QValueAxis *m_time;
    QValueAxis *m_values;
    QList<QLineSeries *> m_series;
};

} // namespace

// The entry point the loader resolves by name; extern "C" keeps the name unmangled so that it
// matches plotChartFactoryName.
extern "C" Q_DECL_EXPORT PlotChart *flashkit_createPlotChart(QWidget *parent)
{
    return new QtChartsPlot(parent);
}
