// The stall watch through the real event loop, with a short interval.
#include "tool/stallwatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

constexpr auto interval = 150ms;

TEST(StallWatch, SaysSoWhenARunPrintsNothing)
{
    StallWatch watch(interval);
    QSignalSpy stalled(&watch, &StallWatch::stalled);
    QElapsedTimer clock;
    clock.start();
    watch.runStarted();
    ASSERT_TRUE(stalled.wait(5000));
    EXPECT_GE(clock.elapsed(), 140); // coarse timers may fire up to 5 % early
    EXPECT_TRUE(watch.isStalled());
    EXPECT_FALSE(stalled.wait(2 * interval.count())) << "said once, not again and again";
}

TEST(StallWatch, OutputKeepsItQuietAndEndsAStall)
{
    StallWatch watch(interval);
    QSignalSpy stalled(&watch, &StallWatch::stalled);
    QSignalSpy resumed(&watch, &StallWatch::resumed);
    watch.runStarted();

    // Output every 40 ms for three intervals: no stall.
    QTimer output;
    QObject::connect(&output, &QTimer::timeout, &watch, &StallWatch::outputArrived);
    output.start(40);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3 * interval.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    output.stop();
    EXPECT_EQ(stalled.count(), 0);

    // Silence: a stall, measured from the last output; then output again ends it.
    ASSERT_TRUE(stalled.wait(5000));
    watch.outputArrived();
    EXPECT_EQ(resumed.count(), 1);
    EXPECT_FALSE(watch.isStalled());
    EXPECT_TRUE(stalled.wait(5000)) << "a second silence is a second stall";
}

TEST(StallWatch, QuietOutsideARun)
{
    StallWatch watch(interval);
    QSignalSpy stalled(&watch, &StallWatch::stalled);
    watch.outputArrived();
    watch.runStarted();
    watch.runEnded();
    EXPECT_FALSE(stalled.wait(2 * interval.count()));
    EXPECT_FALSE(watch.isStalled());
}

} // namespace
