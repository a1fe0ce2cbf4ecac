#include "runprogress.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// Long enough for any message that names a memory; a line past it (a flood of text without a
// line end) is not kept whole, so the parser's cost stays linear in the text.
constexpr qsizetype segmentCap = 512;

const QLatin1StringView readingHeader("Reading | ");
const QLatin1StringView writingHeader("Writing | ");

QString memoryName(QString name)
{
    while (name.endsWith(QLatin1Char(':')) || name.endsWith(QLatin1Char(',')))
        name.chop(1);
    // "flash/application": the memory, not its alias.
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    return slash > 0 ? name.left(slash) : name;
}

// The messages that name the memory of the next step, in avrdude's 6.x, 7.x and 8.x wordings.
struct MemoryLine
{
    QRegularExpression pattern;
    RunProgress::Phase phase;
};

const std::vector<MemoryLine> &memoryLines()
{
    using Phase = RunProgress::Phase;
    constexpr auto ci = QRegularExpression::CaseInsensitiveOption;
    static const std::vector<MemoryLine> lines{
            // 7.x "verifying flash memory against x.hex", 8.x "verifying 3000 bytes of flash
            // against input file x.hex"
            {QRegularExpression(
                     QStringLiteral(
                             R"(\bverifying (?:\d+ bytes? of )?(\S+?)(?: memory)? against\b)"),
                     ci),
             Phase::Verifying},
            // 6.x/7.x, within a verification: "reading on-chip flash data"
            {QRegularExpression(QStringLiteral(R"(\breading on-chip (\S+) data\b)"), ci),
             Phase::Reading},
            // a read into a file: "reading flash memory ..."
            {QRegularExpression(QStringLiteral(R"(\breading (\S+) memory\b)"), ci), Phase::Reading},
            // 8.x "writing 3000 bytes to flash", "writing 1 byte (0xd9) to hfuse"
            {QRegularExpression(
                     QStringLiteral(
                             R"(\bwriting \d+ bytes? (?:\(0x[0-9a-f]+\) )?to (?!output file\b)(\S+))"),
                     ci),
             Phase::Writing},
            // 7.x "writing 3000 bytes flash ..."
            {QRegularExpression(QStringLiteral(R"(\bwriting \d+ bytes? (\S+) \.\.\.)"), ci),
             Phase::Writing},
            // 6.x "writing flash (3000 bytes):"
            {QRegularExpression(QStringLiteral(R"(\bwriting (\S+) \(\d+ bytes?\))"), ci),
             Phase::Writing},
            {QRegularExpression(QStringLiteral(R"(\b()erasing chip\b)"), ci), Phase::Erasing},
    };
    return lines;
}

} // namespace

QString RunProgress::label() const
{
    QString word;
    switch (phase) {
    case Phase::None:
        return {};
    case Phase::Erasing:
        return QStringLiteral("Erasing the chip");
    case Phase::Reading:
        word = QStringLiteral("Reading");
        break;
    case Phase::Writing:
        word = QStringLiteral("Writing");
        break;
    case Phase::Verifying:
        word = QStringLiteral("Verifying");
        break;
    }
    return memory.isEmpty() ? word : word + QLatin1Char(' ') + memory;
}

void RunProgressParser::reset()
{
    *this = RunProgressParser();
}

bool RunProgressParser::feed(QStringView chunk)
{
    const RunProgress before = m_progress;
    for (const QChar c : chunk)
        take(c);
    return !(m_progress == before);
}

void RunProgressParser::take(QChar c)
{
    const char16_t u = c.unicode();
    if (m_bar == BarState::Marks) {
        switch (u) {
        case u'#':
            ++m_marks;
            // A terminal's redraw counts its marks again from the start: never back.
            m_progress.percent = std::max(m_progress.percent, std::min(100, 2 * m_marks));
            return;
        case u'-': // a failed step draws its marks as '-': no progress
        case u' ':
            return;
        case u'|':
            m_bar = BarState::Tail;
            m_tailNumber = -1;
            m_tailPercentDone = false;
            return;
        default:
            // Other text inside the marks (a warning): the bar goes on after it.
            m_bar = BarState::Outside;
            break;
        }
    } else if (m_bar == BarState::Tail) {
        if (u == u'\n') {
            m_bar = BarState::Outside;
            barClosed();
            return;
        }
        if (u == u'\r') { // a terminal redraws the bar
            m_bar = BarState::Outside;
            return;
        }
        if (!m_tailPercentDone) {
            if (c.isDigit()) {
                m_tailNumber = std::min(1000, std::max(0, m_tailNumber) * 10 + c.digitValue());
                return;
            }
            if (u == u'%' && m_tailNumber >= 0) {
                m_progress.percent = std::max(m_progress.percent, std::min(100, m_tailNumber));
                m_tailPercentDone = true;
            }
            return;
        }
        // After the percentage comes the time ("0.50s", "0.50 s "); anything else is the next
        // message, written without a line end.
        if (c.isDigit() || u == u'.' || u == u' ' || u == u's')
            return;
        m_bar = BarState::Outside;
        barClosed();
    }

    if (u == u'\n' || u == u'\r') {
        endSegment();
        return;
    }
    if (u == u'#' && m_barOpen && m_segment.trimmed().isEmpty()) {
        // The marks of an open bar go on after an interruption.
        m_segment.clear();
        m_bar = BarState::Marks;
        take(c);
        return;
    }
    if (m_segment.size() < segmentCap)
        m_segment.append(c);
    if (u == u' ' && m_segment.endsWith(QLatin1StringView(" | "))) {
        RunProgress::Phase word = RunProgress::Phase::None;
        if (m_segment.endsWith(readingHeader))
            word = RunProgress::Phase::Reading;
        else if (m_segment.endsWith(writingHeader))
            word = RunProgress::Phase::Writing;
        if (word != RunProgress::Phase::None) {
            const QString before = m_segment.left(m_segment.size() - readingHeader.size());
            if (!before.trimmed().isEmpty())
                lineDone(before);
            m_segment.clear();
            barStarted(word);
        }
    }
}

void RunProgressParser::endSegment()
{
    if (!m_segment.trimmed().isEmpty())
        lineDone(m_segment);
    m_segment.clear();
}

void RunProgressParser::lineDone(const QString &line)
{
    // Most lines name no step; a plain search spares them the patterns.
    static const QLatin1StringView stepWords[]{QLatin1StringView("writing"),
                                               QLatin1StringView("reading"),
                                               QLatin1StringView("verifying"),
                                               QLatin1StringView("erasing")};
    if (std::none_of(std::begin(stepWords), std::end(stepWords), [&](QLatin1StringView word) {
            return line.contains(word, Qt::CaseInsensitive);
        }))
        return;
    for (const MemoryLine &known : memoryLines()) {
        const QRegularExpressionMatch match = known.pattern.match(line);
        if (!match.hasMatch())
            continue;
        RunProgress::Phase phase = known.phase;
        switch (phase) {
        case RunProgress::Phase::Verifying:
            m_expectVerify = true;
            break;
        case RunProgress::Phase::Reading:
            // "reading on-chip … data" is the read of a verification; "reading … memory" a read
            // into a file.
            if (match.capturedView(0).contains(QLatin1StringView("on-chip"), Qt::CaseInsensitive)) {
                if (m_expectVerify || m_progress.phase == RunProgress::Phase::Verifying)
                    phase = RunProgress::Phase::Verifying;
            } else {
                m_expectVerify = false;
            }
            break;
        case RunProgress::Phase::Writing:
        case RunProgress::Phase::Erasing:
            m_expectVerify = false;
            break;
        case RunProgress::Phase::None:
            break;
        }
        setPhase(phase, memoryName(match.captured(1)));
        return;
    }
}

void RunProgressParser::barStarted(RunProgress::Phase word)
{
    m_bar = BarState::Marks;
    m_marks = 0;
    const bool sameBar = m_barOpen
                         && (word == RunProgress::Phase::Writing
                                     ? m_progress.phase == RunProgress::Phase::Writing
                                     : m_progress.phase == RunProgress::Phase::Reading
                                               || m_progress.phase
                                                          == RunProgress::Phase::Verifying);
    m_barOpen = true;
    if (sameBar) // a terminal's redraw of the bar in progress
        return;
    RunProgress::Phase phase = word;
    if (word == RunProgress::Phase::Reading && m_expectVerify)
        phase = RunProgress::Phase::Verifying;
    m_expectVerify = false;
    m_progress.phase = phase;
    m_progress.percent = 0;
}

void RunProgressParser::barClosed()
{
    m_barOpen = false;
    // A read that follows a write checks it (avrdude 8 says nothing in between).
    if (m_progress.phase == RunProgress::Phase::Writing)
        m_expectVerify = true;
}

void RunProgressParser::setPhase(RunProgress::Phase phase, const QString &memory)
{
    m_progress.phase = phase;
    m_progress.memory = memory;
    m_progress.percent = -1;
}
