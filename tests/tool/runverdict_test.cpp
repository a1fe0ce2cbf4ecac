// The verdict of a run and the line that explains a failure, from real avrdude 7.1 output.
#include "avrdudetext.h"

#include "tool/runverdict.h"

#include <gtest/gtest.h>

namespace {

// Feeds text to a fresh explainer in pieces of pieceSize characters, mid clamping the last one,
// and returns the explanation; a pieceSize above the length gives one piece, and no call marks the
// end of the text, so a last line without its newline must still count.
QString explain(const QString &text, qsizetype pieceSize)
{
    FailureExplainer explainer;
    for (qsizetype at = 0; at < text.size(); at += pieceSize)
        explainer.feed(QStringView(text).mid(at, pieceSize));
    return explainer.explanation();
}

// The expected line is the explaining one without avrdude's prefix, e.g. "avrdude error:
// programmer is not responding" gives "programmer is not responding"; an error wins over an
// earlier warning, and a run with nothing wrong gives an empty string.
TEST(FailureExplainer, FindsTheFirstLineThatExplains)
{
    struct Case
    {
        const char *name;
        QString text;
        QString expected;
    };
    // Recorded 7.1 and 8.2 runs, plus built texts for wordings the recordings do not hold.
    const std::vector<Case> cases{
            {"wrong part: signature mismatch",
             avrdudeText("wrongpart-7.1.txt"),
             QStringLiteral("expected signature for ATmega168 is 1E 94 06")},
            // The retries' "not in sync" warnings come after the error and do not win.
            {"no board",
             avrdudeText("noboard-7.1.txt"),
             QStringLiteral("programmer is not responding")},
            {"missing image",
             avrdudeText("missingfile-7.1.txt"),
             QStringLiteral(
                     "file /tmp/fbcap/missing.hex is not readable: No such file or directory")},
            {"bad port",
             avrdudeText("badport-7.1.txt"),
             QStringLiteral("cannot open port /dev/ttyNOPE: No such file or directory")},
            {"dump folder missing",
             avrdudeText("dumpfolder-7.1.txt"),
             QStringLiteral(
                     "file /nonexistent/dir/f.hex is not writeable: No such file or directory")},
            {"part without the fuse: only a warning",
             avrdudeText("m8efuse-7.1.txt"),
             QStringLiteral("skipping -U efuse:... as memory not defined for part ATmega8")},
            // The wording of avrdude 7.1's verification (avr.c, update.c).
            {"verification error",
             QStringLiteral("avrdude: verifying flash memory against x.hex\n\nReading | ####"
                            "#### | 100% 0.20s\n\navrdude OS error: ioctl(\"TIOCMGET\"): "
                            "Inappropriate ioctl for device\n"
                            "avrdude: verification error, first mismatch at byte 0x0000\n"
                            "         0xff != 0x0c\n"
                            "avrdude: verification error; content mismatch\n"),
             QStringLiteral("verification error, first mismatch at byte 0x0000")},
            {"safemode's report is no explanation",
             QStringLiteral("avrdude: safemode: Fuses OK (E:FD, H:DE, L:FF)\n"
                            "avrdude: safemode: Verify error - unable to read lfuse properly. "
                            "Programmer may not be reliable.\n"),
             QStringLiteral("safemode: Verify error - unable to read lfuse properly. Programmer "
                            "may not be reliable.")},
            {"last line cut off by the end of the tool",
             QStringLiteral("avrdude: writing 3000 bytes flash ...\navrdude error: programmer is "
                            "not respon"),
             QStringLiteral("programmer is not respon")},
            {"a warning comes second to a later error",
             QStringLiteral(
                     "avrdude warning: attempt 10 of 10: not in sync: resp=0x00\n"
                     "avrdude error: unable to open programmer arduino on port /dev/ttyS9\n"),
             QStringLiteral("unable to open programmer arduino on port /dev/ttyS9")},
            {"successful program: nothing to explain", avrdudeText("program-7.1.txt"), QString()},
            // avrdude 8.2's wording of the same runs.
            {"8.2: wrong part",
             avrdudeText("wrongpart-8.2.txt"),
             QStringLiteral("expected signature for ATmega168 is 1E 94 06")},
            {"8.2: no board",
             avrdudeText("noboard-8.2.txt"),
             QStringLiteral("programmer is not responding")},
            {"8.2: missing image",
             avrdudeText("missingfile-8.2.txt"),
             QStringLiteral("file missing.hex is not readable: No such file or directory")},
            {"8.2: bad port",
             avrdudeText("badport-8.2.txt"),
             QStringLiteral("cannot open port /dev/ttyNOPE: No such file or directory")},
            {"8.2: dump folder missing",
             avrdudeText("dumpfolder-8.2.txt"),
             QStringLiteral("file f.hex is not writeable: No such file or directory")},
            {"8.2: successful program", avrdudeText("program-8.2.txt"), QString()},
            {"8.2: successful program with a fuse", avrdudeText("programfuse-8.2.txt"), QString()},
            {"8.2: successful dump", avrdudeText("dump-8.2.txt"), QString()},
            {"8.2: successful fuse read (-v)", avrdudeText("fuseread-8.2.txt"), QString()},
            // avrdude 8 warns that a bootloader ignores -B on every run: never the reason.
            {"8.2: an ignored bit clock", avrdudeText("bitclock-8.2.txt"), QString()},
            {"8.2: an ignored bit clock before a killed run",
             QStringLiteral("Warning: -c arduino does not support adjustable bitclock speed; "
                            "ignoring -B\nReading | ####"),
             QString()},
            {"successful fuse read (-v): nothing to explain",
             avrdudeText("fuseread-7.1.txt"),
             QString()},
    };
    // Each case is fed whole, a character at a time and in pieces of seven, which cut lines at
    // places unrelated to their content; all three must give the same line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // size() + 1 keeps the text in a single piece.
        EXPECT_EQ(explain(c.text, c.text.size() + 1), c.expected);
        EXPECT_EQ(explain(c.text, 1), c.expected);
        EXPECT_EQ(explain(c.text, 7), c.expected);
    }
}

// The signature avrdude read, which names the part on the board, in both versions' wordings.
TEST(FailureExplainer, ReadsTheDeviceSignature)
{
    struct Case
    {
        const char *name;
        QString text;
        QByteArray signature;
    };
    // The three bytes that the recorded wrong-part and -v runs print.
    const QByteArray m328p("\x1e\x95\x0f", 3);
    // A signature counts only as exactly three bytes of hex: the 7.1 form is one "0x" run of six
    // digits, the 8.2 form three spaced pairs; four or seven digits, or a non-hex digit, give an
    // empty signature.
    const std::vector<Case> cases{
            {"7.1", avrdudeText("wrongpart-7.1.txt"), m328p},
            {"8.2", avrdudeText("wrongpart-8.2.txt"), m328p},
            {"8.2 -v", avrdudeText("fuseread-8.2.txt"), m328p},
            {"8.2, default verbosity, matching part: none printed",
             avrdudeText("program-8.2.txt"),
             {}},
            {"7.1, all ones",
             QStringLiteral("avrdude: device signature = 0xffffff\n"),
             "\xff\xff\xff"},
            {"8.2, no name", QStringLiteral("Device signature = 1E 93 0B\n"), "\x1e\x93\x0b"},
            {"too short", QStringLiteral("Device signature = 0x1e95\n"), {}},
            {"too long", QStringLiteral("Device signature = 0x1e950f0\n"), {}},
            {"not hex", QStringLiteral("Device signature = 1E 95 0G\n"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailureExplainer explainer;
        // Five-character pieces split "Device signature" and its digits across feeds.
        for (qsizetype at = 0; at < c.text.size(); at += 5)
            explainer.feed(QStringView(c.text).mid(at, 5));
        EXPECT_EQ(explainer.signature(), c.signature);
    }
}

TEST(FailureExplainer, ResetForgetsTheLastRun)
{
    // Without reset the first run's explanation would remain, since the first explaining line wins
    // and the successful run has none to replace it.
    FailureExplainer explainer;
    explainer.feed(avrdudeText("noboard-7.1.txt"));
    ASSERT_FALSE(explainer.explanation().isEmpty());
    explainer.reset();
    explainer.feed(avrdudeText("program-7.1.txt"));
    EXPECT_EQ(explainer.explanation(), QString());
}

TEST(FailureExplainer, CutsAnEndlessLine)
{
    FailureExplainer explainer;
    // One megabyte of text after the error prefix, ended only by the next feed's newline.
    explainer.feed(QStringLiteral("avrdude error: ") + QString(1 << 20, QLatin1Char('x')));
    explainer.feed(u"\n");
    // The explanation is cut to at most 160 characters and starts with the line's own text, the
    // prefix removed.
    EXPECT_LE(explainer.explanation().size(), 160);
    EXPECT_TRUE(explainer.explanation().startsWith(QLatin1StringView("xxx")));
}

// A run that was launched and ended with the given exit status after the given seconds; the other
// flags keep their defaults.
RunEnd ended(int status, double seconds)
{
    RunEnd end;
    end.launched = true;
    end.exitStatus = status;
    end.seconds = seconds;
    return end;
}

// Pairs the fuse memory's name with its outcome; value defaults to 0 for outcomes that carry no
// byte.
FuseOutcome fuse(const char *memory, FuseValueFile::Outcome outcome, std::uint8_t value = 0)
{
    return {QString::fromLatin1(memory), {outcome, value}};
}

TEST(RunVerdict, OneLinePerWayARunEnds)
{
    using Kind = RunVerdict::Kind;
    using Outcome = FuseValueFile::Outcome;
    // A default RunEnd stands for a run that never launched.
    RunEnd notLaunched;
    // 128 plus a signal number is how a signal shows in the exit status, as the "killed from
    // outside" case shows with 9; here the aborted and timedOut flags decide the kind, not the
    // status.
    RunEnd aborted = ended(128 + 15, 2.0);
    aborted.aborted = true;
    RunEnd timedOut = ended(128 + 15, 300.0);
    timedOut.timedOut = true;
    const QString notResponding = QStringLiteral("programmer is not responding");
    // Exit status 0 with failed set: the status alone does not make a success.
    RunEnd incompleteDump = ended(0, 0.5);
    incompleteDump.failed = true;
    RunEnd nothingWritten = ended(0, 1.14);
    nothingWritten.wroteNothing = true;
    // wroteNothing gives NothingWritten only with status 0; a failed or aborted run is reported as
    // that.
    RunEnd nothingWrittenFailed = ended(1, 0.8);
    nothingWrittenFailed.wroteNothing = true;
    RunEnd nothingWrittenAborted = ended(128 + 15, 0.8);
    nothingWrittenAborted.wroteNothing = true;
    nothingWrittenAborted.aborted = true;

    struct Case
    {
        const char *name;
        RunEnd end;
        QString explanation;
        std::optional<FuseOutcome> fuse;
        Kind kind;
        QString text;
    };
    // Times are shown rounded to one decimal: 3.24 gives 3.2, 1.06 gives 1.1, 2.26 gives 2.3 and
    // 0.04 gives 0.0. A success ignores any explanation, and so do aborted and timed-out runs; a
    // failure without one names the exit status, or the signal for 128 + 9. Fuse names become
    // words (hfuse High, lfuse Low, efuse Extended, fuse Fuse) and a value is two upper-case hex
    // digits; a failed run with a fuse reports the run's failure, not the fuse.
    const std::vector<Case> cases{
            {"success", ended(0, 3.24), {}, {}, Kind::Success, QStringLiteral("Done in 3.2 s")},
            {"success despite warnings",
             ended(0, 0.04),
             QStringLiteral("ignoring mismatch in unused bits of efuse"),
             {},
             Kind::Success,
             QStringLiteral("Done in 0.0 s")},
            {"failure with its line",
             ended(1, 1.06),
             notResponding,
             {},
             Kind::Failure,
             QStringLiteral("Failed after 1.1 s: programmer is not responding")},
            {"failure without a line",
             ended(1, 0.5),
             {},
             {},
             Kind::Failure,
             QStringLiteral("Failed after 0.5 s: avrdude exited with status 1")},
            {"exit status 0 but an incomplete dump",
             incompleteDump,
             {},
             {},
             Kind::Failure,
             QStringLiteral("Failed after 0.5 s: the files avrdude wrote are not complete")},
            {"killed from outside",
             ended(128 + 9, 4.0),
             {},
             {},
             Kind::Failure,
             QStringLiteral("Failed after 4.0 s: avrdude was ended by signal 9")},
            {"upload with nothing to write",
             nothingWritten,
             {},
             {},
             Kind::NothingWritten,
             QStringLiteral("Chip reached and signature checked in 1.1 s; nothing written: no "
                            "image, fuse or lock filled in")},
            {"upload with nothing to write that failed",
             nothingWrittenFailed,
             QStringLiteral("Device signature = 0x1e950f"),
             {},
             Kind::Failure,
             QStringLiteral("Failed after 0.8 s: Device signature = 0x1e950f")},
            {"upload with nothing to write, aborted",
             nothingWrittenAborted,
             {},
             {},
             Kind::Aborted,
             QStringLiteral("Aborted")},
            {"aborted", aborted, notResponding, {}, Kind::Aborted, QStringLiteral("Aborted")},
            {"timed out", timedOut, {}, {}, Kind::TimedOut, QStringLiteral("Timed out")},
            {"not started",
             notLaunched,
             {},
             {},
             Kind::NotStarted,
             QStringLiteral("avrdude could not be started")},
            {"fuse value",
             ended(0, 0.6),
             {},
             fuse("hfuse", Outcome::Value, 0xde),
             Kind::Success,
             QStringLiteral("High fuse: 0xDE")},
            {"low fuse value with a leading zero",
             ended(0, 0.6),
             {},
             fuse("lfuse", Outcome::Value, 0x07),
             Kind::Success,
             QStringLiteral("Low fuse: 0x07")},
            {"fuse the part does not have",
             ended(0, 0.6),
             QStringLiteral("skipping -U efuse:... as memory not defined for part ATmega8"),
             fuse("efuse", Outcome::Missing),
             Kind::Failure,
             QStringLiteral("Extended fuse not read: skipping -U efuse:... as memory not defined "
                            "for part ATmega8")},
            {"fuse file without a byte",
             ended(0, 0.6),
             {},
             fuse("fuse", Outcome::Unreadable),
             Kind::Failure,
             QStringLiteral("Fuse not read: the file avrdude wrote holds no byte")},
            {"fuse read that failed",
             ended(1, 2.26),
             notResponding,
             fuse("lfuse", Outcome::Missing),
             Kind::Failure,
             QStringLiteral("Failed after 2.3 s: programmer is not responding")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The verdict depends only on these three inputs, so each case sets them directly.
        const RunVerdict verdict = runVerdict(c.end, c.explanation, c.fuse);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.text, c.text);
        // succeeded() is true only for Success, so NothingWritten counts as not succeeded.
        EXPECT_EQ(verdict.succeeded(), c.kind == Kind::Success);
    }
}

} // namespace
