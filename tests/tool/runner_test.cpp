// The runner with real child processes: the stand-in tool, told by its arguments what to do.
#include "manualclock.h"
#include "recordingclient.h"
#include "tool/runner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Event = RecordingClient::Event;
using Kind = RunnerClient::TextKind;

namespace {

const QString standin = QStringLiteral(STANDIN_TOOL);

// Generous: on a busy machine a run waits its turn for the processor many times over.
bool finishes(const std::shared_future<RunResult> &future)
{
    return future.wait_for(60s) == std::future_status::ready;
}

// Waits (boundedly) until the tool's standard error, as shown, contains needle.
bool waitForError(const RecordingClient &client, const QString &needle)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.text(RunnerClient::TextKind::Error).contains(needle))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

QString runtimeLine(double seconds)
{
    return QString::asprintf("[ Task runtime: %0.3f seconds ]\n", seconds);
}

bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

int entriesIn(const char *dir)
{
    return int(QDir(QString::fromLatin1(dir))
                       .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                       .size());
}

class RunnerTest : public ::testing::Test
{
protected:
    RunResult run(Runner &runner, const QStringList &arguments)
    {
        auto future = runner.request({standin, arguments, {}});
        EXPECT_TRUE(finishes(future));
        return future.get();
    }

    // A file in the test's own folder: tools wait for one until the test makes it.
    QString file(const QString &name) const { return m_files.filePath(name); }

    std::shared_ptr<RecordingClient> m_client = std::make_shared<RecordingClient>();
    QTemporaryDir m_files;
};

QList<Event::Type> typesOf(const QList<Event> &events)
{
    QList<Event::Type> types;
    for (const Event &e : events)
        types.append(e.type);
    return types;
}

} // namespace

TEST_F(RunnerTest, EchoesArgumentsAndShowsOnlyStandardError)
{
    // On a clock that never moves the time limit never comes: the run ends because the tool did.
    const ManualClock clock;
    Runner runner(m_client, Runner::defaultTimeLimit, clock.source());
    const RunResult result = run(runner,
                                 {"-c", "arduino", "--stdout", "hidden", "--stderr", "shown"});

    ASSERT_TRUE(result.launched);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.seconds, 0.0);

    const QList<Event> events = m_client->events();
    ASSERT_GE(events.size(), 6);
    EXPECT_EQ(events.first().type, Event::Print);
    EXPECT_EQ(events.first().kind, Kind::Plain);
    EXPECT_EQ(events.first().text, "-c arduino --stdout hidden --stderr shown \n\n");
    EXPECT_EQ(events.at(1).type, Event::AbortShown);
    EXPECT_EQ(m_client->text(Kind::Error), "shown");
    EXPECT_FALSE(m_client->text(Kind::Result).contains("hidden"));

    // The run ends with the run-time line, the abort button hidden, then the flush.
    const QList<Event::Type> tail = typesOf(events).mid(events.size() - 3);
    EXPECT_EQ(tail, (QList<Event::Type>{Event::Print, Event::AbortHidden, Event::Flush}));
    EXPECT_EQ(events.at(events.size() - 3).kind, Kind::Plain);
    EXPECT_EQ(events.at(events.size() - 3).text, runtimeLine(result.seconds));
}

TEST_F(RunnerTest, ReportsHowTheToolEnded)
{
    struct Row
    {
        const char *name;
        QStringList arguments;
        int exitStatus;
    };
    const Row rows[] = {
            {"exit status", {"--exit", "3"}, 3},
            {"killed", {"--signal", "9"}, 128 + 9},
            {"segfault", {"--signal", "11"}, 128 + 11},
    };
    Runner runner(m_client);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult result = run(runner, row.arguments);
        EXPECT_TRUE(result.launched);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
    }
}

TEST_F(RunnerTest, AbortEndsTheRunAndShowsWhatTheToolStillWrote)
{
    Runner runner(m_client);
    auto future = runner.request(
            {standin, {"--on-term", "dying words\n", "--stderr", "started\n", "--hang"}, {}});
    ASSERT_TRUE(waitForError(*m_client, "started\n"));
    runner.sendAbort();
    ASSERT_TRUE(finishes(future));

    const RunResult result = future.get();
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(m_client->text(Kind::Error), "started\ndying words\n");
    EXPECT_TRUE(m_client->transcript().endsWith(runtimeLine(result.seconds)));
    EXPECT_EQ(m_client->events().last().type, Event::Flush);
    EXPECT_EQ(m_client->events().at(m_client->events().size() - 2).type, Event::AbortHidden);

    // With no run in progress abort does nothing; the gate is free for the next run.
    const int before = int(m_client->events().size());
    runner.sendAbort();
    EXPECT_EQ(m_client->events().size(), before);
    const RunResult next = run(runner, {"--stderr", "again\n"});
    EXPECT_EQ(next.exitStatus, 0);
    EXPECT_TRUE(m_client->text(Kind::Error).endsWith("again\n"));
}

// Abort pressed as soon as the button shows, before the tool has been launched, still ends it.
TEST_F(RunnerTest, AbortBeforeTheLaunchEndsTheToolOnceItStarts)
{
    struct AbortOnShow : RecordingClient
    {
        Runner *runner = nullptr;
        void setAbortVisible(bool visible) override
        {
            RecordingClient::setAbortVisible(visible);
            if (visible && runner)
                runner->sendAbort();
        }
    };
    auto client = std::make_shared<AbortOnShow>();
    Runner runner(client);
    client->runner = &runner;
    auto future = runner.request({standin, {"--hang"}, {}});
    ASSERT_TRUE(finishes(future));
    EXPECT_EQ(future.get().exitStatus, 128 + SIGTERM);

    // The request does not carry over to the next run.
    client->runner = nullptr;
    EXPECT_EQ(run(runner, {"--exit", "3"}).exitStatus, 3);
}

TEST_F(RunnerTest, TimesOutAfterTheTimeLimit)
{
    Runner runner(m_client, 50ms);
    const RunResult result = run(runner, {"--hang"});

    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.aborted);
    EXPECT_GE(result.seconds, 0.050);
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(m_client->text(Kind::Plain),
              "--hang \n\navrdude timed out\n" + runtimeLine(result.seconds));
    EXPECT_EQ(m_client->events().last().type, Event::Flush);
}

// The time limit and the run-time line follow the runner's clock, however many times its loop
// woke: a silent tool and one that prints without pause report the time the clock moved while
// they ran, and a tool that is still running when the clock passes the limit is timed out.
TEST_F(RunnerTest, TimeLimitAndRunTimeFollowTheClock)
{
    constexpr auto limit = 100s;
    struct Row
    {
        const char *name;
        const char *whileRunning; // what the tool does until the test lets it end
        std::chrono::milliseconds clockMoves;
        bool timesOut;
        const char *runtime;
    };
    const Row rows[] = {
            {"silent, ends by itself", "--wait-file", 40s, false, "40.000"},
            {"printing, ends by itself", "--print-until", 99s, false, "99.000"},
            {"printing, still running at the limit", "--print-until", 100s, true, "100.000"},
            {"printing, long past the limit", "--print-until", 250s, true, "250.000"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString endFile = dir.filePath("end");
        // However the row ends, the tool is let go before its folder is.
        struct LetGo
        {
            QString path;
            ~LetGo() { touch(path); }
        } letGo{endFile};

        auto client = std::make_shared<RecordingClient>();
        ManualClock clock;
        Runner runner(client, limit, clock.source());
        auto future = runner.request(
                {standin, {"--stderr", "started\n", row.whileRunning, endFile}, {}});
        ASSERT_TRUE(waitForError(*client, "started\n"));
        clock.advance(row.clockMoves);
        if (row.timesOut) {
            // The tool would print for ever: only the time limit ends it.
            ASSERT_TRUE(finishes(future));
        } else {
            // The clock has moved while the tool ran; now it ends by itself.
            ASSERT_TRUE(touch(endFile));
            ASSERT_TRUE(finishes(future));
        }
        const RunResult result = future.get();

        EXPECT_EQ(result.timedOut, row.timesOut);
        EXPECT_EQ(result.exitStatus, row.timesOut ? 128 + SIGTERM : 0);
        EXPECT_EQ(QString::number(result.seconds, 'f', 3), row.runtime);
        EXPECT_EQ(client->text(Kind::Plain).contains("avrdude timed out\n"), row.timesOut);
        EXPECT_TRUE(client->transcript().endsWith(
                QStringLiteral("[ Task runtime: %1 seconds ]\n").arg(row.runtime)))
                << qPrintable(client->transcript().right(200));
    }
}

// Output is read as fast as the pipe fills: a burst arrives in a few large pieces, not one small
// read per wake-up, and none of it is lost.
TEST_F(RunnerTest, ReadsWhatThePipeHoldsAtOnce)
{
    constexpr int flood = 256 * 1024;
    Runner runner(m_client);
    const RunResult result = run(runner,
                                 {"--flood-stdout",
                                  QString::number(4 * flood),
                                  "--flood",
                                  QString::number(flood),
                                  "--sleep",
                                  "300",
                                  "--stderr",
                                  "end\n"});
    ASSERT_EQ(result.exitStatus, 0);
    const QString shown = m_client->text(Kind::Error);
    EXPECT_EQ(shown.size(), flood + 4);
    EXPECT_TRUE(shown.endsWith("x\nend\n"));
    int pieces = 0;
    for (const Event &event : m_client->events())
        pieces += event.type == Event::Print && event.kind == Kind::Error;
    EXPECT_LE(pieces, flood / 2048) << "read in pieces of 1 KiB or so";
}

// Abort marks the run as aborted, a time-out does not; a run that ends by itself is neither.
TEST_F(RunnerTest, ResultSaysWhetherTheRunWasAborted)
{
    Runner runner(m_client);
    auto aborted = runner.request({standin, {"--stderr", "started\n", "--hang"}, {}});
    ASSERT_TRUE(waitForError(*m_client, "started\n"));
    runner.sendAbort();
    ASSERT_TRUE(finishes(aborted));
    EXPECT_TRUE(aborted.get().aborted);
    EXPECT_FALSE(aborted.get().timedOut);
    EXPECT_FALSE(run(runner, {"--exit", "0"}).aborted) << "the mark does not carry over";
}

TEST_F(RunnerTest, LaunchFailureAlertsAndTheNextRunWorks)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plainFile = dir.filePath("avrdude");
    {
        QFile file(plainFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n"); // not executable
    }
    struct Row
    {
        const char *name;
        QString toolPath;
    };
    const Row rows[] = {
            {"missing", "/nonexistent-flashkit-package/bin/avrdude"},
            {"directory", dir.path()},
            {"not executable", plainFile},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto client = std::make_shared<RecordingClient>();
        Runner runner(client);
        auto future = runner.request({row.toolPath, {"-c", "arduino"}, {}});
        ASSERT_TRUE(finishes(future));
        EXPECT_FALSE(future.get().launched);

        const QList<Event> events = client->events();
        ASSERT_EQ(typesOf(events),
                  (QList<Event::Type>{Event::Print,
                                      Event::AbortShown,
                                      Event::Alert,
                                      Event::AbortHidden}));
        EXPECT_EQ(events.at(2).text, "Task cannot be launched?");
        EXPECT_EQ(events.at(2).informative,
                  QString("Please check that the path %1 exists.").arg(row.toolPath));
        EXPECT_FALSE(client->transcript().contains("Task runtime"));

        auto next = runner.request({standin, {"--stderr", "works"}, {}});
        ASSERT_TRUE(finishes(next));
        EXPECT_TRUE(next.get().launched);
        EXPECT_EQ(client->text(Kind::Error), "works");
    }
}

TEST_F(RunnerTest, RequestsOfOneSessionRunOneAfterTheOtherInOrder)
{
    Runner runner(m_client);
    std::atomic<int> idleCalls = 0;
    runner.setIdleCallback([&] { ++idleCalls; });

    // The first run lasts until all three have been requested.
    std::vector<std::shared_future<RunResult>> runs;
    runs.push_back(runner.request({standin,
                                   {"--stderr",
                                    "run 0 started\n",
                                    "--wait-file",
                                    file("go"),
                                    "--stderr",
                                    "run 0 ended\n"},
                                   {}}));
    for (int i = 1; i < 3; ++i)
        runs.push_back(
                runner.request({standin, {"--stderr", QString("run %1 started\n").arg(i)}, {}}));
    EXPECT_EQ(runner.activeRuns(), 3);
    ASSERT_TRUE(touch(file("go")));
    for (const auto &run : runs)
        ASSERT_TRUE(finishes(run));
    EXPECT_EQ(runner.activeRuns(), 0);
    EXPECT_EQ(idleCalls, 1);

    // Positions in the order of reports.
    const QList<Event> events = m_client->events();
    auto indexOf = [&](Kind kind, const QString &text, qsizetype from = 0) {
        for (qsizetype i = from; i < events.size(); ++i)
            if (events[i].type == Event::Print && events[i].kind == kind
                && events[i].text.contains(text))
                return i;
        return qsizetype(-1);
    };
    const qsizetype lastEcho = indexOf(Kind::Plain, "--stderr run 2 started\n \n\n");
    ASSERT_GE(lastEcho, 0);
    EXPECT_LT(lastEcho, indexOf(Kind::Error, "run 0 ended")) << "every echo appears at once";
    qsizetype previousRuntime = indexOf(Kind::Plain, "[ Task runtime");
    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        const qsizetype start = indexOf(Kind::Error, QString("run %1 started").arg(i));
        ASSERT_GE(previousRuntime, 0);
        EXPECT_GT(start, previousRuntime) << "a tool starts only after the previous run, in order";
        previousRuntime = indexOf(Kind::Plain, "[ Task runtime", previousRuntime + 1);
    }
}

// Each tool goes on only once both have started: runs of two sessions that waited for each other
// would never get there.
TEST_F(RunnerTest, RunsOfTwoSessionsOverlap)
{
    Runner a(m_client);
    Runner b(m_client);
    auto runA = a.request(
            {standin,
             {"--stderr", "A started\n", "--wait-file", file("go"), "--stderr", "A ended\n"},
             {}});
    auto runB = b.request(
            {standin,
             {"--stderr", "B started\n", "--wait-file", file("go"), "--stderr", "B ended\n"},
             {}});
    const bool bothStarted = waitForError(*m_client, "A started")
                             && waitForError(*m_client, "B started");
    ASSERT_TRUE(touch(file("go")));
    ASSERT_TRUE(bothStarted);
    ASSERT_TRUE(finishes(runA));
    ASSERT_TRUE(finishes(runB));

    const QString errors = m_client->text(Kind::Error);
    const qsizetype lastStart = std::max(errors.indexOf("A started"), errors.indexOf("B started"));
    const qsizetype firstEnd = std::min(errors.indexOf("A ended"), errors.indexOf("B ended"));
    ASSERT_GE(std::min(errors.indexOf("A started"), errors.indexOf("B started")), 0);
    EXPECT_LT(lastStart, firstEnd) << qPrintable(errors);
}

TEST_F(RunnerTest, AnotherSessionsToolDoesNotInheritThePipes)
{
    auto clientB = std::make_shared<RecordingClient>();
    Runner a(m_client);
    Runner b(clientB);
    // A's tool runs until B's has listed what it holds.
    auto runA = a.request({standin, {"--show-pipes", "--wait-file", file("go")}, {}});
    ASSERT_TRUE(waitForError(*m_client, "pipes: "));
    auto runB = b.request({standin, {"--list-fds"}, {}});
    const bool bFinished = finishes(runB);
    ASSERT_TRUE(touch(file("go")));
    ASSERT_TRUE(bFinished);
    ASSERT_TRUE(finishes(runA));

    static const QRegularExpression pipes("pipes: (\\S+) (\\S+)\n");
    const QRegularExpressionMatch match = pipes.match(m_client->text(Kind::Error));
    ASSERT_TRUE(match.hasMatch());
    ASSERT_TRUE(match.captured(1).startsWith("pipe:"));
    const QString openInB = clientB->text(Kind::Error);
    ASSERT_TRUE(openInB.startsWith("open:"));
    EXPECT_FALSE(openInB.contains(match.captured(1))) << qPrintable(openInB);
    EXPECT_FALSE(openInB.contains(match.captured(2))) << qPrintable(openInB);
}

TEST_F(RunnerTest, DrainAfterExitStopsAfter64Chunks)
{
    // The console holds up the first piece until the tool has put its whole flood into the
    // enlarged pipe and exited, so ~200 KiB are still unread when the tool's end is seen.
    struct SlowFirstPiece : RecordingClient
    {
        bool first = true;
        QString firstPiece;
        bool toolEnded = false;
        void print(TextKind kind, const QString &text) override
        {
            if (kind == TextKind::Error && std::exchange(first, false)) {
                firstPiece = text;
                static const QRegularExpression pid("^pid: (\\d+)\n");
                toolEnded = hasEnded(pid.match(text).captured(1));
            }
            RecordingClient::print(kind, text);
        }
        // Until the process is a zombie: it has exited, and the runner has not reaped it yet.
        static bool hasEnded(const QString &pid)
        {
            if (pid.isEmpty())
                return false;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
                QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
                if (!stat.open(QIODevice::ReadOnly))
                    return false;
                const QByteArray fields = stat.readAll();
                // "pid (comm) state …": the state follows the last parenthesis.
                if (fields.mid(fields.lastIndexOf(')') + 2, 1) == "Z")
                    return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        }
    };
    constexpr int flood = 200 * 1024;
    auto client = std::make_shared<SlowFirstPiece>();
    Runner runner(client);
    auto future = runner.request(
            {standin,
             {"--bigpipe", "--show-pid", "--sleep", "300", "--flood", QString::number(flood)},
             {}});
    ASSERT_TRUE(finishes(future));
    const RunResult result = future.get();
    if (result.exitStatus == 77)
        GTEST_SKIP() << "the pipe cannot be enlarged here";
    ASSERT_EQ(result.exitStatus, 0);
    ASSERT_TRUE(client->toolEnded) << qPrintable(client->firstPiece.left(100));

    const qsizetype shown = client->text(Kind::Error).size();
    EXPECT_EQ(shown, client->firstPiece.size() + 64 * 1024) << "the drain reads 64 chunks of 1 KiB";
    EXPECT_TRUE(client->transcript().endsWith(runtimeLine(result.seconds)));
}

TEST_F(RunnerTest, DecodesErrorTextAsUtf8AcrossReads)
{
    struct Row
    {
        const char *name;
        QStringList arguments;
        QString shown;
    };
    const Row rows[] = {
            {"character split across two reads",
             {"--stderr", "price: ", "--split", "--stderr", " each\n"},
             QString::fromUtf8("price: \xE2\x82\xAC each\n")},
            {"invalid byte", {"--hex", "41ff42"}, QString("A") + QChar::ReplacementCharacter + "B"},
            {"cut off at the end", {"--hex", "41e282"}, QString("A") + QChar::ReplacementCharacter},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto client = std::make_shared<RecordingClient>();
        Runner runner(client);
        auto future = runner.request({standin, row.arguments, {}});
        ASSERT_TRUE(finishes(future));
        EXPECT_EQ(client->text(Kind::Error), row.shown);
    }
}

TEST_F(RunnerTest, AfterRunRunsOnceTheGateIsFree)
{
    Runner runner(m_client);
    std::atomic<bool> afterRunDone = false;
    bool nestedRunFinished = false;
    auto future = runner.request(
            {standin, {"--stderr", "outer\n"}, [&](RunnerClient &client, const RunResult &result) {
                 EXPECT_TRUE(result.launched);
                 client.print(Kind::Result, "result\n");
                 // Would wait for ever if the gate were still held.
                 auto nested = runner.request({standin, {"--exit", "0"}, {}});
                 nestedRunFinished = nested.wait_for(10s) == std::future_status::ready;
                 afterRunDone = true;
             }});
    ASSERT_TRUE(finishes(future));
    EXPECT_TRUE(afterRunDone) << "the future is fulfilled after afterRun";
    EXPECT_TRUE(nestedRunFinished);
    EXPECT_EQ(m_client->text(Kind::Result), "result\n");
}

TEST_F(RunnerTest, ManyRunsLeaveNoZombiesDescriptorsOrThreads)
{
    // Until the threads number `baseline` again: a run's thread ends just after its future.
    auto settled = [](int baseline) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (entriesIn("/proc/self/task") != baseline
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return entriesIn("/proc/self/task");
    };
    const int tasks = entriesIn("/proc/self/task");
    Runner runner(m_client);
    run(runner, {"--exit", "0"}); // warm-up: anything opened once is in the baseline
    ASSERT_EQ(settled(tasks), tasks) << "the first run's thread is left";
    const int fds = entriesIn("/proc/self/fd");

    for (int i = 0; i < 200; ++i) {
        const RunResult result = run(runner, {"--stderr", "x"});
        ASSERT_TRUE(result.launched);
    }
    EXPECT_EQ(settled(tasks), tasks);
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
    int status = 0;
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0) << "an unreaped child is left";
}

// The tool must never wait for Flashkit's own input (avrdude reads an image "-" from it).
TEST_F(RunnerTest, ToolInputIsEmptyNotFlashkits)
{
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    Runner runner(m_client);
    const RunResult result = run(runner, {"--read-stdin"});
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ::close(input[0]);
    ::close(input[1]);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(m_client->text(Kind::Error), QStringLiteral("stdin: eof\n"));
}

// A run's thread is detached and lets go of its runner only when the run has finished, which can
// be while the process exits. Here it lets go after the exit handlers have run (a static object
// made before the runner is destroyed after everything the runner made): the runner withdrawing
// from the shutdown registry then must find it still there, not freed by those handlers.
namespace {

// Boundedly, and generously: on a busy machine the other thread may wait long for its turn.
void waitUntil(const std::atomic<bool> &flag)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!flag && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
}

class ExitGate
{
public:
    static ExitGate &instance()
    {
        static ExitGate gate;
        return gate;
    }
    ~ExitGate()
    {
        released = true;
        // Until the run's thread has let go of its client, and so of its runner.
        waitUntil(clientGone);
    }
    std::atomic<bool> released = false;
    std::atomic<bool> clientGone = false;
};

class ExitRacingClient : public RecordingClient
{
public:
    ~ExitRacingClient() override { ExitGate::instance().clientGone = true; }
    void runFinished() override { waitUntil(ExitGate::instance().released); }
};

} // namespace

TEST(RunnerExitTest, ARunEndingAsTheProcessExitsLetsGoOfItsRunnerSafely)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
            {
                ExitGate::instance();
                std::shared_future<RunResult> future;
                {
                    Runner runner(std::make_shared<ExitRacingClient>());
                    future = runner.request({standin, {"--exit", "0"}, {}});
                }
                std::exit(finishes(future) && future.get().exitStatus == 0 ? 0 : 3);
            },
            ::testing::ExitedWithCode(0),
            "");
}
