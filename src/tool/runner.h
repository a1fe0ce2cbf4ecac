#pragma once

#include "platform/constants.h"
#include "tool/fusefile.h"
#include "tool/runnerclient.h"

#include <QStringList>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

// How one run ended.
struct RunResult
{
    bool launched = false;
    bool timedOut = false;
    // Abort (or the program's stop) sent the tool its signal during this run.
    bool aborted = false;
    int exitStatus = -1; // the tool's exit status; 128 + signal when a signal ended it
    // From the launch until the tool's end was seen (or the time limit), on the monotonic clock:
    // the figure of the run-time line.
    double seconds = 0;
    // Set by the request's afterRun when what the tool left behind is unusable (an incomplete
    // dump): the run failed whatever the tool's exit status says.
    bool failed = false;
    // A fuse read's value, filled in by the request's afterRun.
    std::optional<FuseValueFile::Reading> fuseReading;
    // A read of every fuse byte: the values, filled in by the request's afterRun.
    std::optional<FuseValueFolder::Readings> allFuses;
    // An upload with nothing to write: the tool could only reach the chip and check its signature.
    bool wroteNothing = false;
};

// Runs avrdude for one session: one detached thread per run, serialised by the session's run gate.
// The state the run threads use is shared with them, so it outlives the Runner (and the window).
class Runner
{
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit = Timings::runnerTimeLimit;
    // The monotonic clock the time limit and the run time are read from (any thread).
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

    explicit Runner(std::shared_ptr<RunnerClient> client,
                    std::chrono::milliseconds timeLimit = defaultTimeLimit,
                    TimeSource clock = &std::chrono::steady_clock::now);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    struct Request
    {
        QString toolPath;
        QStringList arguments;
        // Runs on the run thread after the run has ended and the gate has been released; it may
        // mark the result failed, and what it adds to the result reaches the future.
        std::function<void(RunnerClient &client, RunResult &result)> afterRun;
    };

    // The run request: echoes the arguments (main thread) and starts the run thread. The future is
    // fulfilled once afterRun, if any, has run.
    std::shared_future<RunResult> request(Request request);
    // Sends SIGTERM to the running tool, if any; never to a process the run thread has reaped.
    void sendAbort();
    // Requested runs that have not yet finished (waiting at the gate or running).
    int activeRuns() const;
    // Called on a run thread each time the last active run finishes.
    void setIdleCallback(std::function<void()> callback);

    struct State;

private:
    std::shared_ptr<State> m_state;
};
