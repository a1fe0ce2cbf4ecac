// The stall watch through the real event loop, with a short interval, on a clock the test moves:
// the watch's timer wakes it in real time, and the clock alone says how long the run was silent,
// so a busy machine that wakes it late changes nothing.
#include "manualclock.h"
#include "tool/stallwatch.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

constexpr auto interval = 150ms;
// Long enough for the watch's timer to wake it a few times on an idle machine; on a busy one it
// may wake it less often, which can only hide a fault, never make one up.
constexpr int wakeUps = int(3 * interval.count());
// A ceiling for what must come: only reached when it does not.
constexpr int generous = 30000;

// A watch on the test's clock, with its signals recorded.
struct WatchOnClock
{
    WatchOnClock() { watch.setClock(clock.source()); }

    ManualClock clock;
    StallWatch watch{interval};
    QSignalSpy stalled{&watch, &StallWatch::stalled};
    QSignalSpy resumed{&watch, &StallWatch::resumed};
};

TEST(StallWatch, SaysSoWhenARunPrintsNothing)
{
    WatchOnClock w;
    auto &[clock, watch, stalled, resumed] = w;
    watch.runStarted();
    clock.advance(interval - 1ms);
    QTest::qWait(wakeUps);
    EXPECT_EQ(stalled.count(), 0) << "silent for less than the interval";

    clock.advance(1ms);
    ASSERT_TRUE(stalled.wait(generous));
    EXPECT_TRUE(watch.isStalled());
    clock.advance(10 * interval);
    QTest::qWait(wakeUps);
    EXPECT_EQ(stalled.count(), 1) << "said once, not again and again";
}

TEST(StallWatch, OutputKeepsItQuietAndEndsAStall)
{
    WatchOnClock w;
    auto &[clock, watch, stalled, resumed] = w;
    watch.runStarted();
    // Output every 40 ms for several intervals: no stall.
    for (int i = 0; i < 20; ++i) {
        clock.advance(40ms);
        watch.outputArrived();
        QTest::qWait(wakeUps / 20);
    }
    EXPECT_EQ(stalled.count(), 0);

    // Silence: a stall, measured from the last output; then output again ends it.
    clock.advance(interval - 1ms);
    QTest::qWait(wakeUps);
    EXPECT_EQ(stalled.count(), 0) << "the silence counts from the last output";
    clock.advance(1ms);
    ASSERT_TRUE(stalled.wait(generous));
    watch.outputArrived();
    EXPECT_EQ(resumed.count(), 1);
    EXPECT_FALSE(watch.isStalled());
    clock.advance(interval);
    EXPECT_TRUE(stalled.wait(generous)) << "a second silence is a second stall";
}

TEST(StallWatch, QuietOutsideARun)
{
    WatchOnClock w;
    auto &[clock, watch, stalled, resumed] = w;
    watch.outputArrived();
    watch.runStarted();
    watch.runEnded();
    clock.advance(10 * interval);
    QTest::qWait(wakeUps);
    EXPECT_EQ(stalled.count(), 0);
    EXPECT_FALSE(watch.isStalled());
}

} // namespace
