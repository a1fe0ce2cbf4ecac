#pragma once

#include "terminal/plotparser.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <deque>
#include <optional>

// What the chart draws, as plain data: each series' points (seconds since the plot began, value)
// and the axes' ranges.
struct PlotFrame
{
    struct Series
    {
        QString name;
        QList<QPointF> points;
    };
    QList<Series> series;
    double xMin = 0;
    double xMax = 1;
    double yMin = 0;
    double yMax = 1;
};

// The received lines a plot shows, in bounded memory: the lines of the last N seconds or the last
// N lines (and never more than maxRows), each a row of values by series. A series is a name the
// board gave ("temp:21.5") or, for an unnamed number, its place in the line ("Value 2").
class PlotModel
{
public:
    enum class Unit { Seconds, Points };
    struct Window
    {
        int length = 30;
        Unit unit = Unit::Seconds;
        friend bool operator==(const Window &, const Window &) = default;
    };
    struct Range
    {
        double min = 0;
        double max = 0;
        friend bool operator==(const Range &, const Range &) = default;
    };
    struct Row
    {
        qint64 time = 0;                   // read time, milliseconds since the epoch
        QVarLengthArray<double, 4> values; // by series; NaN (or past the end) when absent
    };

    static constexpr qsizetype maxRows = 100000;
    static constexpr int maxSeries = 16;
    static constexpr int maxWindowLength = 100000;

    // The window's text in a session file and the tool bar: "30 s" or "500 points".
    static QString windowName(const Window &window);
    static std::optional<Window> windowFromName(const QString &name);

    void setWindow(const Window &window);
    const Window &window() const { return m_window; }

    // One line's values, read at time.
    void addLine(qint64 time, const QList<PlotValue> &values);
    void clear();

    const QStringList &seriesNames() const { return m_names; }
    const std::deque<Row> &rows() const { return m_rows; }
    // Values of series past maxSeries, left out.
    qint64 droppedValues() const { return m_dropped; }

    // The smallest and largest value shown; nothing while nothing is.
    std::optional<Range> valueRange() const;

    // The chart's data: at most about 2 * columns points per series (the lowest and highest of
    // each column, in their order), the time axis over the window, the value axis over the values
    // shown (with a margin) or over fixedValues when the scale is frozen.
    PlotFrame frame(int columns, const std::optional<Range> &fixedValues = std::nullopt) const;

    // What is shown as comma-separated values: a header ("Time" and the series' names), then a
    // row per line with its read time (ISO 8601, local, milliseconds) and its values (empty where
    // the line had none).
    QByteArray csv() const;

private:
    int seriesIndex(const PlotValue &value);
    void trim();

    Window m_window;
    std::deque<Row> m_rows;
    QStringList m_names;
    QHash<QString, int> m_index;
    qint64 m_origin = -1; // time of the first line since the plot began or was cleared
    qint64 m_dropped = 0;
};
