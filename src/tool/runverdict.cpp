/*
 * Turns what a finished avrdude run left behind into a one-line verdict for the window.
 * FailureExplainer is fed the tool's standard error in chunks of any size, rebuilds the lines
 * itself and keeps the first line that names an error, a fallback hint and the last device
 * signature seen. RunEnd::from copies the facts of a RunResult, and runVerdict weighs them, the
 * explainer's text and an optional fuse reading into a kind and a sentence. Call reset() before
 * each run so no line or signature carries over.
 */
#include "runverdict.h"

#include "tool/runner.h"

#include <QRegularExpression>

#include <optional>

namespace {

// Only the first 1024 characters of a line are kept, so a flood of text without a line end costs
// bounded memory.
constexpr qsizetype lineCap = 1024;
// A longer explanation is cut to 159 characters plus an ellipsis: a 200-character message becomes
// 160 characters.
constexpr qsizetype explanationCap = 160;

// Case-insensitive substring test; an empty list gives false.
bool containsAny(QStringView line, std::initializer_list<QLatin1StringView> words)
{
    for (const QLatin1StringView word : words)
        if (line.contains(word, Qt::CaseInsensitive))
            return true;
    return false;
}

// Words that say what went wrong.
bool isStrong(QStringView line)
{
    return containsAny(line,
                       {QLatin1StringView("error"),
                        QLatin1StringView("not responding"),
                        QLatin1StringView("mismatch"),
                        QLatin1StringView("can't open"),
                        QLatin1StringView("cannot open"),
                        QLatin1StringView("no such file"),
                        QLatin1StringView("invalid"),
                        QLatin1StringView("permission denied"),
                        QLatin1StringView("not in sync")});
}

// Words that can also appear in harmless lines: such a line only fills the fallback hint, never
// the main explanation.
bool isWeak(QStringView line)
{
    return containsAny(line,
                       {QLatin1StringView("warning"),
                        QLatin1StringView("unable"),
                        QLatin1StringView("fail"),
                        QLatin1StringView("skipping")});
}

// Matches "Warning: x", "avrdude warning: x" and "avrdude ser_open() warning: x"; the optional
// part cannot cross a colon, so a colon must follow "warning" itself.
bool isWarning(QStringView line)
{
    static const QRegularExpression warning(QStringLiteral(
                                                    R"(^\s*(?:avrdude\b[^:]*\s)?warning\s*:)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return warning.match(line.toString()).hasMatch();
}

// Lines that never explain a failure, whatever words they hold.
bool isNoise(QStringView line)
{
    const QStringView trimmed = line.trimmed();
    // Also keeps line.front() below from being read on an empty view.
    if (trimmed.isEmpty())
        return true;
    // Continuation lines ("         double check chip …") belong to the line above.
    if (line.front().isSpace())
        return true;
    // The header of a progress bar, whose marks or percentage never explain a failure.
    if (trimmed.startsWith(QLatin1StringView("Reading |"))
        || trimmed.startsWith(QLatin1StringView("Writing |")))
        return true;
    if (containsAny(line,
                    {QLatin1StringView("ioctl(\"TIOCM"),
                     QLatin1StringView("avrdude done"),
                     QLatin1StringView("thank you")}))
        return true;
    // avrdude 8 says on every run that a programmer ignores an option it was given ("-c arduino
    // does not support adjustable bitclock speed; ignoring -B"): that is not why a run fails.
    static const QRegularExpression ignoredOption(QStringLiteral(R"(\bignoring -[A-Za-z]\b)"));
    // Only a lone option letter after "ignoring" counts, so "ignoring -B" is noise but other text
    // with "ignoring" is not.
    if (ignoredOption.match(line).hasMatch())
        return true;
    // safemode reports its checks ("safemode: Fuses OK"); only its errors count.
    return line.contains(QLatin1StringView("safemode"), Qt::CaseInsensitive) && !isStrong(line);
}

// "avrdude error: x", "avrdude OS error: x", "avrdude ser_open() [ser_posix.c:42] error: x",
// "Error: x" → "x".
QString withoutPrefix(QStringView line)
{
    // Every part is optional, so the match always succeeds; on a line without a prefix it is empty
    // and nothing is removed. "avrdude: error: x" loses both "avrdude:" and "error:".
    static const QRegularExpression
            prefix(QStringLiteral(R"(^\s*(?:avrdude(?:\s+\S+\(\))?(?:\s+\[[^\]]*\])?(?:\s+OS)?)"
                                  R"((?:\s+(?:error|warning|notice|info))?\s*:\s*)?)"
                                  R"((?:(?:OS\s+)?(?:error|warning)\s*:\s*)?)"),
                   QRegularExpression::CaseInsensitiveOption);
    QString text = line.toString();
    const QRegularExpressionMatch match = prefix.match(text);
    if (match.hasMatch())
        text.remove(0, match.capturedLength());
    text = text.trimmed();
    if (text.size() > explanationCap)
        text = text.left(explanationCap - 1) + QChar(0x2026);
    return text;
}

// The part on the board, as avrdude 7 prints it ("avrdude: device signature = 0x1e950f (probably
// m328p)") or avrdude 8 ("Device signature = 1E 95 0F (ATmega328P, ATA6614Q, LGT8F328P)").
std::optional<QByteArray> signatureIn(QStringView line)
{
    // The label is found anywhere in the line and in any case; the digits must follow it directly.
    static const QLatin1StringView label("device signature = ");
    const qsizetype at = line.indexOf(label, 0, Qt::CaseInsensitive);
    if (at < 0)
        return std::nullopt;
    static const QRegularExpression digits(
            QStringLiteral(
                    R"(^(?:0x([0-9a-f]{6})|([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}))(?![0-9a-f]))"),
            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = digits.match(line.sliced(at + label.size()));
    if (!match.hasMatch())
        return std::nullopt;
    // Either form gives six hex digits: "0x1e950f" or "1E 95 0F" both become "1e950f" or "1E950F",
    // which fromHex turns into three bytes. The lookahead rejects a longer hex run.
    const QString hex = match.hasCaptured(1)
                                ? match.captured(1)
                                : match.captured(2) + match.captured(3) + match.captured(4);
    return QByteArray::fromHex(hex.toLatin1());
}

// Memory names without an entry here are shown as avrdude names them.
QString fuseName(const QString &memory)
{
    if (memory == QLatin1StringView("fuse"))
        return QStringLiteral("Fuse");
    if (memory == QLatin1StringView("efuse"))
        return QStringLiteral("Extended fuse");
    if (memory == QLatin1StringView("hfuse"))
        return QStringLiteral("High fuse");
    if (memory == QLatin1StringView("lfuse"))
        return QStringLiteral("Low fuse");
    if (memory == QLatin1StringView("lock"))
        return QStringLiteral("Lock byte");
    return memory;
}

// A negative time shows as 0.0; one decimal, so 2.46 becomes "2.5 s".
QString secondsText(double seconds)
{
    return QString::number(seconds < 0 ? 0.0 : seconds, 'f', 1) + QStringLiteral(" s");
}

} // namespace

void FailureExplainer::reset()
{
    *this = FailureExplainer();
}

// Once an error line is known, later text is ignored, so the first error wins.
void FailureExplainer::feed(QStringView chunk)
{
    while (!chunk.isEmpty() && m_strong.isEmpty()) {
        qsizetype end = 0;
        // "\r\n" yields an empty line between the two ends, which isNoise drops.
        while (end < chunk.size() && chunk[end] != u'\n' && chunk[end] != u'\r')
            ++end;
        const QStringView piece = chunk.first(end);
        // The part of an overlong line past the cap is dropped, but its line end is still found
        // and ends it.
        if (m_partial.size() < lineCap)
            m_partial.append(piece.first(std::min(piece.size(), lineCap - m_partial.size())));
        // The rest of the chunk has no line end: it waits in the partial line for the next chunk,
        // so a split anywhere yields the same lines.
        if (end == chunk.size())
            return;
        lineDone(m_partial);
        m_partial.clear();
        // Skips the line-end character itself.
        chunk = chunk.sliced(end + 1);
    }
}

void FailureExplainer::lineDone(QStringView line)
{
    // Read before the noise test so a signature on any line counts; a later one replaces an
    // earlier one.
    if (const std::optional<QByteArray> bytes = signatureIn(line))
        m_signature = *bytes;
    if (isNoise(line))
        return;
    // A warning ("attempt 1 of 10: not in sync", "ignoring mismatch in unused bits") comes second
    // to an error, whatever words it holds.
    if (isStrong(line) && !isWarning(line))
        m_strong = withoutPrefix(line);
    else if (m_weak.isEmpty() && (isWeak(line) || isStrong(line)))
        m_weak = withoutPrefix(line);
}

QString FailureExplainer::explanation() const
{
    // An error line is preferred to a warning, or to a weak hint that came before it.
    if (!m_strong.isEmpty())
        return m_strong;
    // A last line without its line end (the tool was killed mid-message) still counts.
    if (!m_partial.isEmpty() && !isNoise(m_partial) && isStrong(m_partial) && !isWarning(m_partial))
        return withoutPrefix(m_partial);
    // Empty when nothing in the text hinted at a failure; runVerdict then falls back on the exit
    // status.
    return m_weak;
}

// Aborted and seconds come from the caller, not from the result's own fields of those names.
RunEnd RunEnd::from(const RunResult &result, bool aborted, double seconds)
{
    RunEnd end;
    end.launched = result.launched;
    end.timedOut = result.timedOut;
    end.aborted = aborted;
    end.exitStatus = result.exitStatus;
    end.failed = result.failed;
    end.wroteNothing = result.wroteNothing;
    end.seconds = seconds;
    return end;
}

namespace {

RunVerdict verdictOf(RunVerdict::Kind kind, QString text)
{
    RunVerdict verdict;
    verdict.kind = kind;
    verdict.text = std::move(text);
    return verdict;
}

} // namespace

// Not started, aborted and timed out are checked first, so they win over any exit status: an
// aborted run that exited with 143 reads "Aborted".
RunVerdict runVerdict(const RunEnd &end,
                      const QString &explanation,
                      const std::optional<FuseOutcome> &fuse)
{
    using Kind = RunVerdict::Kind;
    if (!end.launched)
        return verdictOf(Kind::NotStarted, QStringLiteral("avrdude could not be started"));
    if (end.aborted)
        return verdictOf(Kind::Aborted, QStringLiteral("Aborted"));
    if (end.timedOut)
        return verdictOf(Kind::TimedOut, QStringLiteral("Timed out"));

    // A run needs both a zero exit status and no failed mark from afterRun; status 0 with failed
    // set falls through to the failure text below.
    if (end.exitStatus == 0 && !end.failed) {
        // "Nothing written" applies only when no fuse was read.
        if (!fuse && end.wroteNothing) {
            return verdictOf(Kind::NothingWritten,
                             QStringLiteral("Chip reached and signature checked in ")
                                     + secondsText(end.seconds)
                                     + QStringLiteral("; nothing written: no image, fuse or lock "
                                                      "filled in"));
        }
        if (!fuse)
            return verdictOf(Kind::Success, QStringLiteral("Done in ") + secondsText(end.seconds));
        const QString name = fuseName(fuse->memory);
        switch (fuse->reading.outcome) {
        case FuseValueFile::Outcome::Value:
            if (fuse->reading.fromBootloader)
                return verdictOf(Kind::Failure,
                                 name
                                         + QStringLiteral(
                                                 " not read: the bootloader answers 0x00 for every "
                                                 "fuse; use an ISP programmer"));
            // The value is printed as two uppercase hex digits: 0xd9 read from lfuse gives "Low
            // fuse: 0xD9". toUpper touches only the digits, not the name.
            return verdictOf(Kind::Success,
                             name + QStringLiteral(": 0x")
                                     + QStringLiteral("%1")
                                               .arg(unsigned(fuse->reading.value),
                                                    2,
                                                    16,
                                                    QLatin1Char('0'))
                                               .toUpper());
        case FuseValueFile::Outcome::Unreadable:
            return verdictOf(Kind::Failure,
                             name
                                     + QStringLiteral(
                                             " not read: the file avrdude wrote holds no byte"));
        case FuseValueFile::Outcome::Missing:
            // avrdude skips a memory the part does not have and still ends well.
            return verdictOf(Kind::Failure,
                             name + QStringLiteral(" not read: ")
                                     + (explanation.isEmpty()
                                                ? QStringLiteral("avrdude left no value")
                                                : explanation));
        }
    }

    // The tool's own words are preferred; the exit status only explains a run whose standard error
    // gave no hint.
    QString reason = explanation;
    if (reason.isEmpty()) {
        // Above 128 the status encodes a signal, as RunResult records it: 143 gives "signal 15".
        // The default of -1 stays when no status was ever recorded.
        if (end.exitStatus > 128)
            reason = QStringLiteral("avrdude was ended by signal %1").arg(end.exitStatus - 128);
        else if (end.exitStatus < 0)
            reason = QStringLiteral("avrdude's exit status is unknown");
        else if (end.failed && end.exitStatus == 0)
            reason = QStringLiteral("the files avrdude wrote are not complete");
        else
            reason = QStringLiteral("avrdude exited with status %1").arg(end.exitStatus);
    }
    return verdictOf(Kind::Failure,
                     QStringLiteral("Failed after ") + secondsText(end.seconds)
                             + QStringLiteral(": ") + reason);
}
