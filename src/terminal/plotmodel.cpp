#include "plotmodel.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace {

constexpr double absent = std::numeric_limits<double>::quiet_NaN();

double valueAt(const PlotModel::Row &row, int series)
{
    return series < row.values.size() ? row.values[series] : absent;
}

void appendNumber(QByteArray &out, double value)
{
    // The shortest text that reads back as the same number: what the board sent, as a rule.
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error == std::errc())
        out.append(buffer, end - buffer);
}

// A header cell: quoted when it holds a quote, and never read as a formula by a spreadsheet
// (the names come from the board).
QByteArray csvCell(const QString &text)
{
    QString cell = text;
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front()))
        cell.prepend(u'\'');
    if (cell.contains(u'"') || cell.contains(u','))
        cell = u'"' + cell.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
    return cell.toUtf8();
}

// The value axis over [low, high] with a margin of a twentieth each side, and a span for a flat
// line. Values near the largest a double holds would take the bounds, or the distance between
// them, to infinity, and the chart maps a point by that distance: the axis then goes without the
// margin, and when even the values' own span is past the largest double, it keeps a span of most
// of that around the values' middle.
void widenForMargin(double &low, double &high)
{
    constexpr double largest = std::numeric_limits<double>::max();
    // Short of half the largest: the bounds' difference stays finite however it is rounded.
    constexpr double reach = largest * 0.45;
    // Halves first: their difference is finite whatever the values.
    const double halfSpan = high / 2 - low / 2;
    const double margin = halfSpan > 0 ? halfSpan / 10 : std::max(std::abs(high) / 20, 1.0);
    const double wideLow = std::max(low - margin, -largest);
    const double wideHigh = std::min(high + margin, largest);
    if (std::isfinite(wideHigh - wideLow)) {
        low = wideLow;
        high = wideHigh;
    } else if (!std::isfinite(high - low)) {
        const double middle = low / 2 + high / 2;
        low = middle - reach;
        high = middle + reach;
    }
}

} // namespace

QString PlotModel::windowName(const Window &window)
{
    return window.unit == Unit::Seconds ? QStringLiteral("%1 s").arg(window.length)
                                        : QStringLiteral("%1 points").arg(window.length);
}

std::optional<PlotModel::Window> PlotModel::windowFromName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d{1,6})\\s*(s|points)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    const int length = match.captured(1).toInt();
    if (length < 1 || length > maxWindowLength)
        return std::nullopt;
    return Window{length, match.captured(2) == QLatin1String("s") ? Unit::Seconds : Unit::Points};
}

void PlotModel::setWindow(const Window &window)
{
    m_window = window;
    m_window.length = std::clamp(m_window.length, 1, maxWindowLength);
    trim();
}

int PlotModel::seriesIndex(const PlotValue &value)
{
    const QString name = value.name.isEmpty() ? QStringLiteral("Value %1").arg(value.position + 1)
                                              : value.name;
    if (const auto found = m_index.constFind(name); found != m_index.cend())
        return *found;
    if (m_names.size() >= maxSeries)
        return -1;
    m_names.append(name);
    m_index.insert(name, int(m_names.size() - 1));
    return int(m_names.size() - 1);
}

void PlotModel::addLine(qint64 time, const QList<PlotValue> &values)
{
    Row row;
    row.time = time;
    for (const PlotValue &value : values) {
        const int series = seriesIndex(value);
        if (series < 0) {
            ++m_dropped;
            continue;
        }
        if (row.values.size() <= series)
            row.values.resize(series + 1, absent);
        row.values[series] = value.value;
    }
    if (row.values.isEmpty())
        return;
    if (m_origin < 0)
        m_origin = time;
    m_rows.push_back(std::move(row));
    trim();
}

void PlotModel::trim()
{
    qsizetype keep = maxRows;
    if (m_window.unit == Unit::Points)
        keep = std::min<qsizetype>(keep, m_window.length);
    while (qsizetype(m_rows.size()) > keep)
        m_rows.pop_front();
    if (m_window.unit == Unit::Seconds && !m_rows.empty()) {
        const qint64 oldest = m_rows.back().time - qint64(m_window.length) * 1000;
        while (m_rows.front().time < oldest)
            m_rows.pop_front();
    }
}

void PlotModel::clear()
{
    m_rows.clear();
    m_names.clear();
    m_index.clear();
    m_origin = -1;
    m_dropped = 0;
}

std::optional<PlotModel::Range> PlotModel::valueRange() const
{
    std::optional<Range> range;
    for (const Row &row : m_rows) {
        for (const double value : row.values) {
            if (std::isnan(value))
                continue;
            if (!range)
                range = Range{value, value};
            range->min = std::min(range->min, value);
            range->max = std::max(range->max, value);
        }
    }
    return range;
}

PlotFrame PlotModel::frame(int columns, const std::optional<Range> &fixedValues) const
{
    PlotFrame frame;
    const auto seconds = [this](qint64 time) {
        return double(time - m_origin) / 1000.0;
    };
    if (m_rows.empty()) {
        frame.xMax = m_window.unit == Unit::Seconds ? m_window.length : 1;
    } else if (m_window.unit == Unit::Seconds) {
        frame.xMax = seconds(m_rows.back().time);
        frame.xMin = frame.xMax - m_window.length;
    } else {
        frame.xMin = seconds(m_rows.front().time);
        frame.xMax = std::max(seconds(m_rows.back().time), frame.xMin + 0.001);
    }
    columns = std::max(columns, 1);
    const double columnWidth = (frame.xMax - frame.xMin) / columns;
    for (int s = 0; s < m_names.size(); ++s) {
        PlotFrame::Series series{m_names.at(s), {}};
        // Per column the lowest and the highest value, kept in the order they came.
        int column = -1;
        QPointF low, high;
        bool lowFirst = true;
        const auto flush = [&] {
            if (column < 0)
                return;
            if (low == high) {
                series.points.append(low);
            } else if (lowFirst) {
                series.points.append(low);
                series.points.append(high);
            } else {
                series.points.append(high);
                series.points.append(low);
            }
        };
        for (const Row &row : m_rows) {
            const double value = valueAt(row, s);
            if (std::isnan(value))
                continue;
            const QPointF point(seconds(row.time), value);
            const int at = columnWidth > 0 ? int(std::clamp((point.x() - frame.xMin) / columnWidth,
                                                            0.0,
                                                            double(columns - 1)))
                                           : 0;
            if (at != column) {
                flush();
                column = at;
                low = high = point;
                lowFirst = true;
                continue;
            }
            if (value < low.y()) {
                low = point;
                lowFirst = false;
            } else if (value > high.y()) {
                high = point;
                lowFirst = true;
            }
        }
        flush();
        frame.series.append(std::move(series));
    }
    std::optional<Range> values = fixedValues ? fixedValues : valueRange();
    if (!values) {
        frame.yMin = 0;
        frame.yMax = 1;
    } else if (fixedValues) {
        frame.yMin = values->min;
        frame.yMax = values->max;
    } else {
        frame.yMin = values->min;
        frame.yMax = values->max;
        widenForMargin(frame.yMin, frame.yMax);
    }
    return frame;
}

QByteArray PlotModel::csv() const
{
    QByteArray out = "Time";
    for (const QString &name : m_names) {
        out += ',';
        out += csvCell(name);
    }
    out += '\n';
    for (const Row &row : m_rows) {
        out += QDateTime::fromMSecsSinceEpoch(row.time).toString(Qt::ISODateWithMs).toUtf8();
        for (int s = 0; s < m_names.size(); ++s) {
            out += ',';
            const double value = valueAt(row, s);
            if (!std::isnan(value))
                appendNumber(out, value);
        }
        out += '\n';
    }
    return out;
}
