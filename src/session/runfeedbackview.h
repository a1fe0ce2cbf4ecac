#pragma once

#include "session/consolerunnerclient.h"
#include "tool/runner.h"
#include "tool/runprogress.h"
#include "tool/runverdict.h"
#include "tool/stallwatch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <deque>
#include <future>
#include <optional>

class EventLoopPause;
class QComboBox;
class QKeySequence;
class QWidget;
class QLabel;
class QProgressBar;
class QPushButton;

// What the session window shows about its runs, on top of the console: the progress bar, the
// status line with each run's verdict (and the stall and port-wait notices), and the summary strip
// of programmer, part and port. Main thread.
class RunFeedbackView : public QObject, public RunObserver
{
    Q_OBJECT
public:
    struct Widgets
    {
        QProgressBar *progress = nullptr;
        QLabel *status = nullptr;
        QLabel *summary = nullptr;
        QPushButton *cancelSearch = nullptr;
    };

    explicit RunFeedbackView(Widgets widgets,
                             std::chrono::milliseconds stallInterval = StallWatch::defaultInterval,
                             QObject *parent = nullptr);
    ~RunFeedbackView() override;

    // A run has been requested; fuseMemory names the memory of a fuse read ("hfuse" …).
    void watch(std::shared_future<RunResult> run, const QString &fuseMemory = QString());
    // The user pressed Abort: the run going on, if any, ends as "Aborted".
    void abortPressed();

    // The pause the port search uses, so that "(Dynamic)" keeps the window alive.
    EventLoopPause &portSearchPause() { return *m_pause; }
    // A "(Dynamic)" search, or a wait the session runs itself (below), is going on.
    bool isWaitingForPort() const;
    // Ends the search, or asks for the session's own wait to end (portWaitCancelRequested).
    void cancelPortWait();
    // A wait for a port that the session runs itself (the bootloader's after a reset): the status
    // line counts down with text, whose %1 is the seconds left, and Cancel shows; a verdict that
    // comes meanwhile is shown when the wait ends. Ignored while another wait is shown.
    void beginPortWait(const QString &text, int secondsLeft);
    void updatePortWait(int secondsLeft);
    void endPortWait();
    // A plain line of news on the status line ("ttyACM0 is now ttyACM1"); under a port wait, the
    // line shown once the wait has ended.
    void showNotice(const QString &text);

    // programmer · part · port, from the menus' selections; a missing choice is a warning.
    void updateSummary(const QComboBox *programmer, const QComboBox *part, const QComboBox *port);

    // The verdict of the last run that has ended, if any.
    const std::optional<RunVerdict> &lastVerdict() const { return m_lastVerdict; }
    StallWatch &stallWatch() { return m_stallWatch; }

    // RunObserver
    void runStarted() override;
    void errorText(const QString &text) override;
    void runStopped() override;
    void runFinished() override;

    enum class Tone { Plain, Success, Failure, Aborted, Warning };
    static QColor colorOf(Tone tone);

    // Text fields under root claim some keys for editing (Ctrl+U clears a line); this keeps the
    // window's shortcut for the given key instead.
    static void keepShortcut(QWidget *root, const QKeySequence &key);

signals:
    // A run has ended and its verdict is known (shown unless the port wait holds the line).
    void verdictReady(const RunVerdict &verdict);
    // Cancel (or Escape) during the session's own port wait.
    void portWaitCancelRequested();

private:
    struct Run
    {
        enum class State { Queued, Running, Stopped };
        std::shared_future<RunResult> future;
        QString fuseMemory;
        State state = State::Queued;
        bool aborted = false;
        double seconds = 0;
        QString explanation;
        QByteArray signature; // the device's, as avrdude printed it
    };

    Run *running();
    void finish(const Run &run);
    // A verdict keeps to one line; notices may wrap.
    enum class Lines { Wrap, One };
    void showStatus(const QString &text, Tone tone, Lines lines = Lines::Wrap);
    void showProgress();
    static void fitBarToText(QProgressBar *bar, const QString &format);
    void waitBegan(int secondsLeft);
    void showWait(int secondsLeft);
    void waitEnded();

    Widgets m_widgets;
    std::deque<Run> m_runs;
    RunProgressParser m_parser;
    FailureExplainer m_explainer;
    StallWatch m_stallWatch;
    int m_stallSeconds = 0;
    QElapsedTimer m_clock;
    std::optional<RunVerdict> m_lastVerdict;
    EventLoopPause *m_pause = nullptr; // child
    // What the status line said before a notice took it over, given back when the notice ends.
    QString m_savedStatus;
    Tone m_savedTone = Tone::Plain;
    Lines m_savedLines = Lines::Wrap;
    Tone m_tone = Tone::Plain;
    Lines m_lines = Lines::Wrap;
    bool m_stallShown = false;
    bool m_ownWait = false; // the session's own port wait is shown
    QString m_waitText;     // the port wait's line, %1 the seconds left
};
