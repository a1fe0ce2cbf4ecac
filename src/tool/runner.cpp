#include "runner.h"

#include "platform/constants.h"
#include "tool/packagepath.h"
#include "tool/runshutdown.h"
#include "tool/toollaunch.h"
#include "tool/toolpipes.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ToolPipes;
using SteadyClock = std::chrono::steady_clock;

constexpr int drainLimit = 64;
constexpr int drainWaitMs = Timings::runnerDrainWaitMilliseconds;
// What one hand-over of error text to the console may hold: all the pipe has, up to this, so a
// single insertion keeps the main thread short of a frame.
constexpr qsizetype errorBatchBytes = 8 * 1024;
// Standard output is thrown away; one wake-up reads at most this much of it before it looks at
// the rest again.
constexpr qsizetype outputBatchBytes = 1024 * 1024;
// Where the tool's end cannot be waited for directly (no process descriptor), how often the loop
// looks for it.
constexpr auto exitCheckInterval = std::chrono::milliseconds(10);

// The tool's standard error as text. One decoder for the whole run keeps a character that is split
// across two reads intact; invalid bytes become replacement characters.
class ErrorText
{
public:
    QString decode(QByteArrayView bytes)
    {
        trackOwedBytes(bytes);
        return m_decoder.decode(bytes);
    }
    // A sequence cut off by the end of the output is shown as a replacement character too.
    bool endsInsideCharacter() const { return m_owed > 0; }

private:
    void trackOwedBytes(QByteArrayView bytes)
    {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            if (m_owed > 0 && (b & 0xC0) == 0x80) {
                --m_owed;
                continue;
            }
            m_owed = b >= 0xF0 && b <= 0xF4   ? 3
                     : b >= 0xE0 && b <= 0xEF ? 2
                     : b >= 0xC2 && b <= 0xDF ? 1
                                              : 0;
        }
    }

    QStringDecoder m_decoder{QStringDecoder::Utf8};
    int m_owed = 0;
};

// Starts the tool with its standard output and error on the write ends of the pipes (its input
// /dev/null, and it dies with Flashkit). Returns 0, or the error that kept it from starting.
int spawnTool(const Runner::Request &request, const Pipe &out, const Pipe &err, pid_t &pid)
{
    const QByteArray toolPath = QFile::encodeName(request.toolPath);
    std::vector<QByteArray> argumentBytes;
    argumentBytes.reserve(request.arguments.size());
    for (const QString &argument : request.arguments)
        argumentBytes.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(toolPath.constData()));
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    if (!out.ok() || !err.ok())
        return EPIPE;
    return ToolLaunch::launch(toolPath.constData(),
                              argv.data(),
                              out.writeEnd(),
                              err.writeEnd(),
                              &pid);
}

// What the tool wrote to standard error after it ended, up to drainLimit reads.
void drainErrors(int fd, ErrorText &errorText, char *buffer, RunnerClient &client)
{
    for (int i = 0; i < drainLimit; ++i) {
        if (!waitReadable(fd, drainWaitMs))
            break;
        const ssize_t n = readSome(fd, buffer);
        if (n <= 0)
            break;
        client.print(RunnerClient::TextKind::Error, errorText.decode(QByteArrayView(buffer, n)));
    }
    if (errorText.endsInsideCharacter())
        client.print(RunnerClient::TextKind::Error, QString(QChar::ReplacementCharacter));
}

} // namespace

struct Runner::State
{
    ~State() { RunShutdown::withdraw(this); }

    std::shared_ptr<RunnerClient> client;
    std::chrono::milliseconds timeLimit = defaultTimeLimit;
    TimeSource clock;

    // The running tool. Only reaped under this mutex, with the pid cleared first, so sendAbort
    // never signals a pid that may already belong to another process.
    std::mutex taskMutex;
    pid_t task = 0;
    // An abort pressed after the button appeared but before the tool was launched ends the tool
    // as soon as it exists, rather than being lost.
    bool inRun = false;
    bool abortRequested = false;
    // Abort (or the program's stop) was sent during this run.
    bool aborted = false;

    // The run gate: a run holds its turn from its first step to its last, and turns are
    // taken in the order of the requests. A plain mutex would let a later run's thread overtake
    // an earlier one that has not reached the gate yet.
    mutable std::mutex queueMutex;
    std::condition_variable turnChanged;
    quint64 nextTicket = 0;
    quint64 nowServing = 0;
    std::set<quint64> abandoned; // tickets whose thread never started
    int activeRuns = 0;
    std::function<void()> idleCallback;

    void setInRun(bool running)
    {
        std::lock_guard lock(taskMutex);
        inRun = running;
        abortRequested = false;
        aborted = false;
    }
    void setTask(pid_t pid)
    {
        std::lock_guard lock(taskMutex);
        task = pid;
        if (task > 0 && (abortRequested || RunShutdown::ending()))
            ::kill(task, SIGTERM);
    }
    // Abort, or the time limit (asAbort false).
    void terminateTask(bool asAbort = true)
    {
        std::lock_guard lock(taskMutex);
        if (asAbort && inRun)
            aborted = true;
        if (task > 0)
            ::kill(task, SIGTERM);
        else if (inRun)
            abortRequested = true;
    }
    bool wasAborted()
    {
        std::lock_guard lock(taskMutex);
        return aborted;
    }
    bool isRunning(pid_t pid) const
    {
        // WNOWAIT: look without reaping, so the pid stays ours until waitAndReap().
        siginfo_t info{};
        if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == EINTR;
        return info.si_pid == 0;
    }
    int waitAndReap(pid_t pid)
    {
        siginfo_t info{};
        while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard lock(taskMutex);
        task = 0;
        int status = 0;
        pid_t reaped;
        do
            reaped = ::waitpid(pid, &status, 0);
        while (reaped < 0 && errno == EINTR);
        return reaped == pid ? statusOf(status) : -1;
    }

    quint64 takeTicket()
    {
        std::lock_guard lock(queueMutex);
        ++activeRuns;
        return nextTicket++;
    }
    void waitForTurn(quint64 ticket)
    {
        std::unique_lock lock(queueMutex);
        turnChanged.wait(lock, [&] { return nowServing == ticket; });
    }
    void passTurn(quint64 ticket)
    {
        {
            std::lock_guard lock(queueMutex);
            if (ticket != nowServing) {
                abandoned.insert(ticket);
                return;
            }
            ++nowServing;
            while (abandoned.erase(nowServing) > 0)
                ++nowServing;
        }
        turnChanged.notify_all();
    }
    void finishRun()
    {
        std::function<void()> callback;
        {
            std::lock_guard lock(queueMutex);
            if (--activeRuns == 0)
                callback = idleCallback;
        }
        if (callback)
            callback();
    }

    // One whole run; the caller holds the gate.
    RunResult runAvrdude(const Request &request);
    // Reads the tool's output while it runs; false when the deadline came first.
    bool readUntilEnd(pid_t pid,
                      int outFd,
                      int errFd,
                      ErrorText &errorText,
                      SteadyClock::time_point deadline);
};

RunResult Runner::State::runAvrdude(const Request &request)
{
    RunResult result;
    client->setAbortVisible(true);

    Pipe out;
    Pipe err;
    pid_t pid = 0;
    if (RunShutdown::ending()) {
        // The program is stopping: a run that was waiting at the gate starts no tool.
        client->print(RunnerClient::TextKind::Plain,
                      QStringLiteral("avrdude was not started: Flashkit is stopping\n"));
        client->setAbortVisible(false);
        return result;
    }
    const SteadyClock::time_point launch = clock();
    if (spawnTool(request, out, err, pid) != 0) {
        client->refuse(Refusal{QStringLiteral("Task cannot be launched?"),
                               QStringLiteral("Please check that the path %1 exists.")
                                       .arg(request.toolPath),
                               PackagePath::settingsKey});
        client->setAbortVisible(false);
        return result;
    }
    result.launched = true;
    setTask(pid);
    // Our copies of the write ends would keep the pipes open after the tool has gone.
    out.closeWrite();
    err.closeWrite();

    ErrorText errorText;
    setNonBlocking(out.readEnd());
    setNonBlocking(err.readEnd());
    const bool ended = readUntilEnd(pid,
                                    out.readEnd(),
                                    err.readEnd(),
                                    errorText,
                                    launch + timeLimit);
    result.seconds = std::chrono::duration<double>(clock() - launch).count();

    if (!ended) {
        result.timedOut = true;
        terminateTask(false);
        client->print(RunnerClient::TextKind::Plain, QStringLiteral("avrdude timed out\n"));
    }
    result.exitStatus = waitAndReap(pid);
    result.aborted = wasAborted();
    char buffer[readChunk];
    drainErrors(err.readEnd(), errorText, buffer, *client);

    client->print(RunnerClient::TextKind::Plain,
                  QString::asprintf("[ Task runtime: %0.3f seconds ]\n", result.seconds));
    client->setAbortVisible(false);
    out.closeRead();
    err.closeRead();
    client->flush();
    return result;
}

bool Runner::State::readUntilEnd(
        pid_t pid, int outFd, int errFd, ErrorText &errorText, SteadyClock::time_point deadline)
{
    // The loop sleeps in poll() until output comes, the tool ends or the deadline passes.
    const int processFd = openProcessFd(pid);
    struct CloseProcessFd
    {
        int fd;
        ~CloseProcessFd()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closeProcessFd{processFd};
    QByteArray errorBytes;
    QByteArray outputBytes;
    for (;;) {
        if (!isRunning(pid))
            return true;
        const SteadyClock::time_point now = clock();
        if (now >= deadline)
            return false;
        pollfd fds[3];
        nfds_t count = 0;
        const nfds_t outIndex = outFd >= 0 ? count++ : 3;
        const nfds_t errIndex = errFd >= 0 ? count++ : 3;
        if (outIndex < 3)
            fds[outIndex] = {outFd, POLLIN, 0};
        if (errIndex < 3)
            fds[errIndex] = {errFd, POLLIN, 0};
        if (processFd >= 0)
            fds[count++] = {processFd, POLLIN, 0};
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (processFd < 0)
            wait = std::min<std::chrono::milliseconds>(wait, exitCheckInterval);
        if (::poll(fds, count, static_cast<int>(wait.count())) <= 0)
            continue;
        constexpr short readable = POLLIN | POLLHUP | POLLERR;
        // Standard output is read so the tool never blocks on it; its text is never shown, so it
        // is not kept either.
        if (outIndex < 3 && (fds[outIndex].revents & readable)) {
            outputBytes.resize(0);
            if (!readAvailable(outFd, outputBytes, outputBatchBytes))
                outFd = -1;
        }
        if (errIndex < 3 && (fds[errIndex].revents & readable)) {
            errorBytes.resize(0);
            const bool open = readAvailable(errFd, errorBytes, errorBatchBytes);
            if (!errorBytes.isEmpty())
                client->print(RunnerClient::TextKind::Error, errorText.decode(errorBytes));
            if (!open)
                errFd = -1;
        }
    }
}

Runner::Runner(std::shared_ptr<RunnerClient> client,
               std::chrono::milliseconds timeLimit,
               TimeSource clock)
    : m_state(std::make_shared<State>())
{
    m_state->client = std::move(client);
    m_state->timeLimit = timeLimit;
    m_state->clock = clock ? std::move(clock) : TimeSource(&SteadyClock::now);
    State *state = m_state.get();
    RunShutdown::enrol(
            state,
            [state] { state->terminateTask(); },
            [state] {
                std::lock_guard lock(state->queueMutex);
                return state->activeRuns;
            });
}

// Runs in progress keep the shared state (and the client) alive until they end.
Runner::~Runner() = default;

std::shared_future<RunResult> Runner::request(Request request)
{
    QString echo;
    for (const QString &argument : std::as_const(request.arguments))
        echo += argument + QLatin1Char(' ');
    echo += QLatin1String("\n\n");
    m_state->client->runRequested();
    m_state->client->print(RunnerClient::TextKind::Plain, echo);

    auto promise = std::make_shared<std::promise<RunResult>>();
    std::shared_future<RunResult> future = promise->get_future().share();
    const quint64 ticket = m_state->takeTicket();
    auto body = [state = m_state, request = std::move(request), promise, ticket]() mutable {
        state->waitForTurn(ticket);
        RunResult result;
        state->setInRun(true);
        result = state->runAvrdude(request);
        state->setInRun(false);
        state->passTurn(ticket);
        if (request.afterRun)
            request.afterRun(*state->client, result);
        state->finishRun();
        promise->set_value(result);
        state->client->runFinished();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error &) {
        // No thread could be started: the run never happens, and nobody must wait for it.
        m_state->passTurn(ticket);
        m_state->finishRun();
        promise->set_value(RunResult{});
        m_state->client->runFinished();
    }
    return future;
}

void Runner::sendAbort()
{
    m_state->terminateTask();
}

int Runner::activeRuns() const
{
    std::lock_guard lock(m_state->queueMutex);
    return m_state->activeRuns;
}

void Runner::setIdleCallback(std::function<void()> callback)
{
    std::lock_guard lock(m_state->queueMutex);
    m_state->idleCallback = std::move(callback);
}
