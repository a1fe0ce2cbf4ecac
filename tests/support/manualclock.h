#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// A monotonic clock that stands still until the test moves it. The code under test reads it
// through source(), from any thread, and may keep doing so after the test has let go of it.
class ManualClock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    std::function<TimePoint()> source() const
    {
        return [ticks = m_ticks] {
            return TimePoint(std::chrono::steady_clock::duration(ticks->load()));
        };
    }
    TimePoint now() const { return source()(); }
    void advance(std::chrono::steady_clock::duration by) { *m_ticks += by.count(); }

private:
    // An hour in: far from the clock's zero, like a real steady clock.
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> m_ticks
            = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
                    std::chrono::steady_clock::duration(std::chrono::hours(1)).count());
};
