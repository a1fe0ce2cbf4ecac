#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

// Runs the real event loop until done() holds or timeoutMs has passed; checks every checkMs.
// Unlike a wait that sleeps between rounds of events, a reader thread that hands over one chunk
// at a time is served as fast as the application's own loop would serve it.
template<typename Done>
bool runLoopUntil(Done done, int timeoutMs = 5000, int checkMs = 20)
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
