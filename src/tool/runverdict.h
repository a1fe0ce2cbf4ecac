#pragma once

#include "tool/fusefile.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

struct RunResult;

// Finds, in avrdude's standard error as it streams in, the first line that explains a failure:
// a line naming an error, a missing answer, a mismatch, a file or port that cannot be opened.
// Harmless noise (the ioctl("TIOCMGET") notes of pseudo-terminals and USB adapters, the closing
// "avrdude done.  Thank you.", safemode's reports) never counts. Keeps one line, not the text.
class FailureExplainer
{
public:
    void reset();
    void feed(QStringView chunk);
    // The explaining line without avrdude's "avrdude error:" style prefix; empty when none.
    QString explanation() const;
    // The three signature bytes avrdude read from the device, or empty when it printed none.
    QByteArray signature() const { return m_signature; }

private:
    void lineDone(QStringView line);

    QString m_partial; // the line being received, capped
    QString m_strong;  // the first line with a clear failure word
    QString m_weak;    // else the first warning or "unable …" line
    QByteArray m_signature;
};

// How one run ended, as the window or batch mode saw it.
struct RunEnd
{
    bool launched = false;
    bool timedOut = false;
    bool aborted = false;      // the user pressed Abort during this run
    int exitStatus = -1;       // 128 + signal when a signal ended the tool
    bool failed = false;       // the tool ended well but left unusable files (an incomplete dump)
    bool wroteNothing = false; // an upload that had nothing to write
    double seconds = 0;        // wall-clock time from launch to the end of the run

    static RunEnd from(const RunResult &result, bool aborted, double seconds);
};

// The value of a fuse read: which memory, and what its file held.
struct FuseOutcome
{
    QString memory; // "fuse", "efuse", "hfuse", "lfuse", "lock"
    FuseValueFile::Reading reading;
};

// The one-line verdict of a run for the status line and for batch mode's last line.
struct RunVerdict
{
    // NothingWritten: the tool ended well, but an upload had nothing to write.
    enum class Kind { Success, NothingWritten, Failure, Aborted, TimedOut, NotStarted };
    Kind kind = Kind::NotStarted;
    QString text;
    // The signature avrdude read from the device during the run (three bytes), or empty.
    QByteArray deviceSignature;

    bool succeeded() const { return kind == Kind::Success; }
};

// "Done in 3.2 s", "Failed after 1.1 s: programmer is not responding", "Aborted", "Timed out",
// "High fuse: 0xDE", "avrdude could not be started", and for an upload without anything to write
// "Chip reached and signature checked in 1.1 s; nothing written: no image, fuse or lock filled in".
RunVerdict runVerdict(const RunEnd &end,
                      const QString &explanation,
                      const std::optional<FuseOutcome> &fuse = std::nullopt);
