#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>

// One number of a received line: its series' name when the line named it ("temp:21.5"), else
// empty, and its place among the line's numbers (0 for the first).
struct PlotValue
{
    QString name;
    int position = 0;
    double value = 0;

    friend bool operator==(const PlotValue &, const PlotValue &) = default;
};

// Received text as plot samples, with no widget: bytes are cut into lines (at LF, CR or CR LF),
// and each line into numbers separated by spaces, commas or tabs. A number may carry its series'
// name ("temp:21.5", or "temp: 21.5"); words that are not numbers are passed over. A line that
// holds no number is skipped and counted, never an error; blank lines are neither.
class PlotParser
{
public:
    // A longer line is skipped whole (and counted): its numbers may be cut anywhere.
    static constexpr qsizetype maxLineLength = 4096;
    // A longer name is cut to this many characters.
    static constexpr int maxNameLength = 40;

    // The numbers of one line (without its line end); empty when it holds none.
    static QList<PlotValue> parseLine(QByteArrayView line);

    // Feeds received bytes; calls lineParsed for each line ended in them that holds a number.
    using LineHandler = std::function<void(const QList<PlotValue> &values)>;
    void add(QByteArrayView bytes, const LineHandler &lineParsed);
    // Forgets a line begun and not ended (the line was reopened, the plot cleared).
    void reset();

    // Lines ended that held no number (junk, words, a NUL), and lines skipped for their length.
    qint64 skippedLines() const { return m_skipped; }
    qint64 overlongLines() const { return m_overlong; }
    qint64 parsedLines() const { return m_parsed; }
    void resetCounts();

private:
    void endLine(const LineHandler &lineParsed);

    QByteArray m_line;
    bool m_overflowed = false;
    qint64 m_skipped = 0;
    qint64 m_overlong = 0;
    qint64 m_parsed = 0;
};
