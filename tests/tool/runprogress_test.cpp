// Run progress read from avrdude's error text: real avrdude 7.1 output captured against the
// emulated board, the other wordings avrdude 6.x and 8.x print, and the terminal form of the bar,
// each fed whole, a character at a time, and split at every position.
#include "avrdudetext.h"

#include "tool/runprogress.h"

#include <QRandomGenerator>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// What a window would show while the text streams in: the labels in the order they appear (each
// once per change) and the last progress.
struct Seen
{
    // Each label is appended only when it differs from the one before it, so a phase that comes
    // back after another phase is listed again, and an empty label is never listed.
    QStringList labels;
    // The parser's progress after the last piece, which must match however the same text was cut.
    RunProgress last;
    // Set when the percent falls while the label stays the same; a new label may start lower
    // without setting it.
    bool percentWentBack = false;
};

// Feeds the pieces in order to one parser and checks after each that feed's return value says
// exactly whether the progress changed, since a window redraws only when told.
Seen feedPieces(const QStringList &pieces)
{
    RunProgressParser parser;
    Seen seen;
    for (const QString &piece : pieces) {
        // Copied before feed so the comparison below sees the state from before this piece.
        const RunProgress before = parser.progress();
        const bool changed = parser.feed(piece);
        const RunProgress &now = parser.progress();
        EXPECT_EQ(changed, !(now == before));
        const QString label = now.label();
        if (!label.isEmpty() && (seen.labels.isEmpty() || seen.labels.last() != label))
            seen.labels.append(label);
        // A negative percent, the state without a bar, never counts as going back; e.g. 40 then 20
        // under "Writing flash" sets the flag, while 100 under "Writing flash" then 0 under
        // "Verifying flash" does not.
        if (label == before.label() && now.percent >= 0 && now.percent < before.percent)
            seen.percentWentBack = true;
    }
    seen.last = parser.progress();
    return seen;
}

// Splits text into one-character pieces, the harshest cutting for a parser that must carry
// half-read words and marks from one feed to the next.
QStringList characters(const QString &text)
{
    QStringList pieces;
    for (const QChar c : text)
        pieces.append(QString(c));
    return pieces;
}

// Cuts text into pieces of 1 to 40 characters: bounded(40) gives 0 to 39 and the 1 is added; the
// same seed always gives the same cuts, and mid clamps the last piece to what is left.
QStringList randomPieces(const QString &text, quint32 seed)
{
    QRandomGenerator random(seed);
    QStringList pieces;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = 1 + random.bounded(40);
        pieces.append(text.mid(at, length));
        at += length;
    }
    return pieces;
}

// avrdude's bar as a terminal gets it: redrawn after '\r' with the percentage.
QString terminalBar(const QString &word, const QList<int> &steps, bool fails = false)
{
    // The leading newline puts the first bar at the start of a line, as after the line that
    // announces it.
    QString text = QStringLiteral("\n");
    int last = 0;
    for (const int percent : steps) {
        // Fifty marks stand for 100 %, one mark for every 2 %; a failing bar fills the unreached
        // marks with '-' instead of blanks.
        QString marks(50, fails ? QLatin1Char('-') : QLatin1Char(' '));
        // One '#' for every started 2 %: 36 % sets marks 0 to 17, eighteen in all.
        for (int i = 0; i < percent; i += 2)
            marks[i / 2] = QLatin1Char('#');
        // Each step redraws the whole bar on the same line after '\r'; the time field reuses the
        // percent's digits, so 36 % shows "0.36 s".
        text += QStringLiteral("\r%1 | %2 | %3% 0.%4 s ")
                        .arg(word, marks)
                        .arg(percent)
                        .arg(percent);
        last = percent;
    }
    // Only a bar that reached 100 % is closed with blank lines; any other is left mid-line.
    if (last == 100)
        text += QStringLiteral("\n\n");
    return text;
}

struct ProgressCase
{
    const char *name;
    QString text;
    QStringList labels;
    // -1 when the run ends without a percent, as when its last phase shows no bar.
    int finalPercent;
};

std::vector<ProgressCase> progressCases()
{
    // A full bar: 50 marks, which the parser reads as 100 %.
    const QString hashes(50, QLatin1Char('#'));
    // In the warning case twenty marks arrive around the warning line, giving 40 %; in the failed
    // bar ten '#' come before the '-' marks, matching its printed 20 %.
    return {
            {"avrdude 7.1: program flash and eeprom",
             avrdudeText("program-7.1.txt"),
             {"Erasing the chip",
              "Writing flash",
              "Verifying flash",
              "Writing eeprom",
              "Verifying eeprom"},
             100},
            {"avrdude 7.1: program flash and a fuse (no bar for one byte)",
             avrdudeText("programfuse-7.1.txt"),
             {"Erasing the chip",
              "Writing flash",
              "Verifying flash",
              "Writing hfuse",
              "Verifying hfuse"},
             -1},
            {"avrdude 7.1: dump",
             avrdudeText("dump-7.1.txt"),
             {"Reading flash", "Reading eeprom"},
             100},
            {"avrdude 7.1: fuse read", avrdudeText("fuseread-7.1.txt"), {"Reading hfuse"}, -1},
            {"avrdude 7.1: no board", avrdudeText("noboard-7.1.txt"), {}, -1},
            {"avrdude 7.1: wrong part", avrdudeText("wrongpart-7.1.txt"), {}, -1},
            {"avrdude 8.2: program flash and eeprom",
             avrdudeText("program-8.2.txt"),
             {"Writing flash", "Verifying flash", "Writing eeprom", "Verifying eeprom"},
             100},
            {"avrdude 8.2: program flash and a fuse",
             avrdudeText("programfuse-8.2.txt"),
             {"Writing flash", "Verifying flash", "Writing hfuse"},
             -1},
            {"avrdude 8.2: dump",
             avrdudeText("dump-8.2.txt"),
             {"Reading flash", "Reading eeprom"},
             100},
            {"avrdude 8.2: fuse read", avrdudeText("fuseread-8.2.txt"), {"Reading hfuse"}, -1},
            {"avrdude 8.2: no board", avrdudeText("noboard-8.2.txt"), {}, -1},
            {"avrdude 8.2: wrong part", avrdudeText("wrongpart-8.2.txt"), {}, -1},
            {"avrdude 6.x wording",
             QStringLiteral("avrdude: erasing chip\navrdude: reading input file \"x.hex\"\n"
                            "avrdude: writing flash (3000 bytes):\n\nWriting | ")
                     + hashes
                     + QStringLiteral(" | 100% 0.50s\n\navrdude: 3000 bytes of flash written\n"
                                      "avrdude: verifying flash memory against x.hex:\n"
                                      "avrdude: load data flash data from input file x.hex:\n"
                                      "avrdude: input file x.hex contains 3000 bytes\n"
                                      "avrdude: reading on-chip flash data:\n\nReading | ")
                     + hashes + QStringLiteral(" | 100% 0.40s\n\n"),
             {"Erasing the chip", "Writing flash", "Verifying flash"},
             100},
            // avrdude 8 indents the bar, and says nothing between the write and its check.
            {"avrdude 8.x wording",
             QStringLiteral("avrdude: processing -U flash:w:x.hex:i\n"
                            "avrdude: reading 3000 bytes for flash from input file x.hex\n"
                            "avrdude: writing 3000 bytes to flash\n         Writing | ")
                     + hashes + QStringLiteral(" | 100% 0.50s\n         Reading | ") + hashes
                     + QStringLiteral(" | 100% 0.40s\navrdude: 3000 bytes of flash verified\n"
                                      "avrdude: processing -U flash:r:f.hex:i\n"
                                      "avrdude: reading flash memory ...\n         Reading | ")
                     + hashes
                     + QStringLiteral(" | 100% 0.40s\n"
                                      "avrdude: writing 32768 bytes to output file f.hex\n"),
             {"Writing flash", "Verifying flash", "Reading flash"},
             100},
            {"terminal bar redrawn with '\\r'",
             QStringLiteral("avrdude: writing 3000 bytes flash ...\n")
                     + terminalBar(QStringLiteral("Writing"), {0, 10, 36, 72, 100})
                     + QStringLiteral("avrdude: verifying flash memory against x.hex\n")
                     + terminalBar(QStringLiteral("Reading"), {0, 50, 100}),
             {"Writing flash", "Verifying flash"},
             100},
            {"a warning inside the marks",
             QStringLiteral("avrdude: reading eeprom memory ...\n\nReading | ##########"
                            "avrdude warning: slow answer\n##########"),
             {"Reading eeprom"},
             40},
            {"a failed bar stops where it was",
             QStringLiteral("avrdude: writing 3000 bytes flash ...\n\nWriting | ##########-----"
                            "------------------------------------- | 20% 0.31s\n\n"
                            "avrdude error: programmer is not responding\n"),
             {"Writing flash"},
             20},
    };
}

// Each case is fed whole, a character at a time, in twenty random cuttings and in two parts at
// every position; the labels and the final state must not depend on the cutting.
TEST(RunProgressParser, FollowsRealAndDocumentedOutputHoweverItIsSplit)
{
    for (const ProgressCase &c : progressCases()) {
        SCOPED_TRACE(c.name);
        // The whole feed is compared only by its end state, since a single feed reports only the
        // last label.
        const Seen whole = feedPieces({c.text});
        const Seen byChar = feedPieces(characters(c.text));
        EXPECT_EQ(byChar.labels, QStringList(c.labels));
        EXPECT_FALSE(byChar.percentWentBack);
        EXPECT_EQ(byChar.last.percent, c.finalPercent);
        EXPECT_EQ(whole.last, byChar.last);
        for (quint32 seed = 1; seed <= 20; ++seed) {
            const Seen random = feedPieces(randomPieces(c.text, seed));
            EXPECT_EQ(random.labels, QStringList(c.labels)) << "seed " << seed;
            EXPECT_EQ(random.last, byChar.last) << "seed " << seed;
        }
        // Both halves are non-empty; ASSERT ends the whole test at the first bad split, so one
        // fault does not print thousands of failures.
        for (qsizetype at = 1; at < c.text.size(); ++at) {
            const Seen split = feedPieces({c.text.left(at), c.text.mid(at)});
            ASSERT_EQ(split.last, byChar.last) << "split at " << at;
        }
    }
}

// The real chunks of a slowed-down run: the bar grows mark by mark, 2 % each.
TEST(RunProgressParser, CountsMarksAsTheyArrive)
{
    RunProgressParser parser;
    // The bar's opening "Writing | " alone already gives 0 % in the Writing phase.
    parser.feed(u"avrdude: writing 3000 bytes flash ...\n\nWriting | ");
    EXPECT_EQ(parser.progress().percent, 0);
    EXPECT_EQ(parser.progress().phase, RunProgress::Phase::Writing);
    QList<int> percents;
    for (const char *piece : {"##", "##", "#", "#", "###"}) {
        EXPECT_TRUE(parser.feed(QString::fromLatin1(piece)));
        percents.append(parser.progress().percent);
    }
    // Each '#' adds 2 %: running totals of 2, 4, 5, 6 and 9 marks give these.
    EXPECT_EQ(percents, (QList<int>{4, 8, 10, 12, 18}));
    // Blanks after the marks add no mark, so feed reports no change.
    EXPECT_FALSE(parser.feed(u"   ")) << "nothing new, nothing to redraw";
}

TEST(RunProgressParser, ResetForgetsTheLastRun)
{
    RunProgressParser parser;
    parser.feed(avrdudeText("program-7.1.txt"));
    // The program run ends on its eeprom check, so without reset the next read would be taken for
    // a check of that write.
    ASSERT_EQ(parser.progress().phase, RunProgress::Phase::Verifying);
    parser.reset();
    EXPECT_EQ(parser.progress(), RunProgress());
    // A read at the start of the next run is a read, not the check of the last run's write.
    parser.feed(u"\nReading | ####");
    EXPECT_EQ(parser.progress().phase, RunProgress::Phase::Reading);
    EXPECT_EQ(parser.progress().percent, 8);
}

// A tool that prints a megabyte without a line end costs linear time and keeps little.
TEST(RunProgressParser, LongLinesDoNotAccumulate)
{
    RunProgressParser parser;
    // One megabyte of a single unbroken line, fed eight times; afterwards the parser must still
    // read the next line.
    const QString flood(1 << 20, QLatin1Char('x'));
    for (int i = 0; i < 8; ++i)
        parser.feed(flood);
    // The leading newline ends the flooded line, so the avrdude line that follows is read on its
    // own.
    parser.feed(u"\navrdude: reading flash memory ...\n");
    EXPECT_EQ(parser.progress().label(), QStringLiteral("Reading flash"));
}

} // namespace
