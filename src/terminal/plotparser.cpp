#include "plotparser.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace {

bool isSeparator(char c)
{
    return c == ' ' || c == ',' || c == '\t';
}

// The whole token as a finite number, or nothing: "12abc", "inf", "0x1F" and a token with a NUL
// in it are words, never a number made up out of part of them.
std::optional<double> numberOf(QByteArrayView token)
{
    if (token.isEmpty())
        return std::nullopt;
    const char *begin = token.data();
    const char *end = begin + token.size();
    // std::from_chars takes a minus sign only.
    if (*begin == '+') {
        ++begin;
        if (begin == end || *begin == '-' || *begin == '+')
            return std::nullopt;
    }
    // Words from_chars would read as numbers ("inf", "nan") start with a letter.
    const char first = *begin == '-' && begin + 1 < end ? begin[1] : *begin;
    if (!(first >= '0' && first <= '9') && first != '.')
        return std::nullopt;
    double value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A series name as the board sent it, fit to show: decoded as UTF-8, without control
// characters, trimmed and cut short.
QString nameOf(QByteArrayView bytes)
{
    QString name = QString::fromUtf8(bytes);
    name.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    name = name.trimmed();
    if (name.size() > PlotParser::maxNameLength)
        name.truncate(PlotParser::maxNameLength);
    return name;
}

} // namespace

QList<PlotValue> PlotParser::parseLine(QByteArrayView line)
{
    QList<PlotValue> values;
    QString pendingName; // "name:" standing alone names the number after it
    qsizetype i = 0;
    const qsizetype size = line.size();
    while (i < size) {
        while (i < size && isSeparator(line[i]))
            ++i;
        const qsizetype start = i;
        while (i < size && !isSeparator(line[i]))
            ++i;
        const QByteArrayView token = line.sliced(start, i - start);
        if (token.isEmpty())
            break;
        const qsizetype colon = token.lastIndexOf(':');
        QByteArrayView number = token;
        QString name;
        if (colon >= 0) {
            name = nameOf(token.first(colon));
            number = token.sliced(colon + 1);
            if (number.isEmpty()) {
                pendingName = name;
                continue;
            }
        } else {
            name = std::exchange(pendingName, QString());
        }
        pendingName.clear();
        if (const std::optional<double> value = numberOf(number)) {
            const int position = int(values.size());
            values.append({name, position, *value});
        }
    }
    return values;
}

void PlotParser::add(QByteArrayView bytes, const LineHandler &lineParsed)
{
    qsizetype start = 0;
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        if (!m_overflowed)
            m_line.append(bytes.sliced(start, i - start));
        endLine(lineParsed);
        start = i + 1;
    }
    if (start < size && !m_overflowed) {
        m_line.append(bytes.sliced(start));
        if (m_line.size() > maxLineLength) {
            // The rest of it, up to its line end, is passed over as it comes.
            m_overflowed = true;
            m_line.clear();
            m_line.squeeze();
        }
    }
}

void PlotParser::endLine(const LineHandler &lineParsed)
{
    if (m_overflowed || m_line.size() > maxLineLength) {
        m_overflowed = false;
        m_line.clear();
        ++m_overlong;
        ++m_skipped;
        return;
    }
    // CR LF ends one line, not two: a line with nothing in it is no line.
    if (m_line.trimmed().isEmpty()) {
        m_line.clear();
        return;
    }
    const QList<PlotValue> values = parseLine(m_line);
    m_line.clear();
    if (values.isEmpty()) {
        ++m_skipped;
        return;
    }
    ++m_parsed;
    lineParsed(values);
}

void PlotParser::reset()
{
    m_line.clear();
    m_overflowed = false;
}

void PlotParser::resetCounts()
{
    m_skipped = 0;
    m_overlong = 0;
    m_parsed = 0;
}
