// The window program's stop signals: handed to the event loop, which ends every running tool as
// Abort does, starts no waiting run, and leaves the loop with 128 + the signal once runs are over.
#include "recordingclient.h"

#include "app/signalhandoff.h"
#include "tool/runner.h"
#include "tool/runshutdown.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

// Each of the three signals gets fresh runners, and the expected loop status is 128 plus the
// signal, so SIGTERM (15) gives 143.
TEST(SignalHandoff, EndsTheRunsThenLeavesTheEventLoop)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        auto first = std::make_shared<RecordingClient>();
        auto second = std::make_shared<RecordingClient>();
        Runner runner(first);
        Runner other(second);
        const QString tool = QStringLiteral(STANDIN_TOOL);
        // This tool hangs until it is ended and prints "ended" when it gets SIGTERM, so the text
        // and its status show how it was stopped.
        auto running = runner.request(
                {tool, {"--on-term", "ended\n", "--stderr", "up\n", "--hang"}, {}});
        // This run is queued on the same runner behind the hanging one, so it is still waiting
        // when the signal comes.
        auto waiting = runner.request({tool, {"--stderr", "second run\n"}, {}});
        // A second runner shows that the tools of every runner are ended, not only those of one.
        auto elsewhere = other.request({tool, {"--stderr", "up\n", "--hang"}, {}});
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Both tools print "up" once started; the loop polls for up to 60 s, and the asserts below
        // end this iteration if either never started.
        while (!(first->text(RunnerClient::TextKind::Error).contains("up")
                 && second->text(RunnerClient::TextKind::Error).contains("up"))
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(first->text(RunnerClient::TextKind::Error).contains("up"));
        ASSERT_TRUE(second->text(RunnerClient::TextKind::Error).contains("up"));

        SignalHandoff handoff;
        ASSERT_TRUE(handoff.isInstalled());
        // The signal is raised from a zero timer, so it arrives only once exec() is running the
        // loop.
        QTimer::singleShot(0, [signal] { ::raise(signal); });
        // A safety net: a loop nobody ends would hang the test.
        QTimer::singleShot(60000, [] { QCoreApplication::exit(-1); });
        const int status = QCoreApplication::exec();

        EXPECT_EQ(status, 128 + signal);
        EXPECT_EQ(handoff.received(), signal);
        // wait_for(0s) needs the futures to be ready already, which proves the loop returned only
        // after the runs were over.
        ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
        // The tool gets SIGTERM whichever signal the program got.
        EXPECT_EQ(running.get().exitStatus, 128 + SIGTERM);
        EXPECT_TRUE(first->text(RunnerClient::TextKind::Error).contains("ended"));
        EXPECT_TRUE(first->transcript().contains("[ Task runtime:"));
        ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
        EXPECT_FALSE(waiting.get().launched) << "no tool starts once the program is stopping";
        EXPECT_FALSE(first->text(RunnerClient::TextKind::Error).contains("second run"));
        ASSERT_EQ(elsewhere.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(elsewhere.get().exitStatus, 128 + SIGTERM);
        // The stopping state outlives this iteration, so it is cleared before the next signal's
        // runs are requested.
        RunShutdown::resetForTests();
    }
}
