#pragma once

#include <QString>
#include <QStringView>

// Where a run stands, as far as avrdude's own text tells.
struct RunProgress
{
    enum class Phase { None, Erasing, Reading, Writing, Verifying };

    Phase phase = Phase::None;
    int percent = -1; // -1: avrdude has drawn no bar for this step yet
    QString memory;   // "flash", "eeprom", "hfuse" …; empty when avrdude has not named it

    bool operator==(const RunProgress &) const = default;

    // A short label for a progress bar or a status line: "Writing flash", "Verifying eeprom",
    // "Reading hfuse"; empty when nothing is known yet.
    QString label() const;
};

// Reads avrdude's standard error as it streams in and follows the progress it reports: the
// phase, the percentage of its bars ('#' marks of 2 % each, or the redrawn "\r… | 42% …" form of
// a terminal) and the memory being worked on. Chunks may be split anywhere. One parser per session;
// reset() before each run.
class RunProgressParser
{
public:
    void reset();
    // Returns whether progress() changed, so a window redraws only when there is something new.
    bool feed(QStringView chunk);
    const RunProgress &progress() const { return m_progress; }

private:
    enum class BarState { Outside, Marks, Tail };

    void take(QChar c);
    void endSegment();
    void lineDone(const QString &line);
    void barStarted(RunProgress::Phase word);
    void barClosed();
    void setPhase(RunProgress::Phase phase, const QString &memory);

    RunProgress m_progress;
    QString m_segment; // text since the last '\n' or '\r', capped
    BarState m_bar = BarState::Outside;
    bool m_barOpen = false; // a bar has begun and its closing percentage not been read
    int m_marks = 0;
    int m_tailNumber = -1; // digits read after a bar's closing '|'
    bool m_tailPercentDone = false;
    bool m_expectVerify = false; // the next read bar checks what was just written
};
