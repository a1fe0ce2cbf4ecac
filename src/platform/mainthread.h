#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

// Runs fn in the thread of context and returns when it has run. Called from that thread itself it
// runs fn directly (a blocking hand-off to one's own thread would deadlock).
template<typename Fn>
void runInThreadOf(QObject *context, Fn &&fn)
{
    if (QThread::currentThread() == context->thread())
        fn();
    else
        QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
}
