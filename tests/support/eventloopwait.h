#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

// How long a test waits for what must happen before it calls it a failure: generous, as it is only
// reached when that never happens, and a busy machine may take many times as long as an idle one.
inline constexpr int eventCeilingMs = 30000;

// Runs the real event loop until done() holds or timeoutMs has passed; checks every checkMs.
// Unlike a wait that sleeps between rounds of events, a reader thread that hands over one chunk
// at a time is served as fast as the application's own loop would serve it.
template<typename Done>
bool runLoopUntil(Done done, int timeoutMs = eventCeilingMs, int checkMs = 20)
{
    if (done())
        return true;
    QEventLoop loop;
    QDeadlineTimer deadline(timeoutMs);
    QTimer check;
    bool met = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        met = done();
        if (met || deadline.hasExpired())
            loop.quit();
    });
    check.start(checkMs);
    loop.exec();
    return met;
}
