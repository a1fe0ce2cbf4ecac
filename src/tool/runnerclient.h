#pragma once

#include "platform/refusal.h"

#include <QString>

// Where a run reports to. The runner calls these from its run thread; each call returns only when
// the report has been delivered (the widgets side hands it to the main thread and waits).
class RunnerClient
{
public:
    // plain: echoed arguments, time-out notice, run-time line; result: fuse values; error: the
    // tool's standard error.
    enum class TextKind { Plain, Result, Error };

    virtual ~RunnerClient() = default;
    // A run has been requested, before its arguments are echoed (on the requesting thread).
    virtual void runRequested() {}
    virtual void print(TextKind kind, const QString &text) = 0;
    virtual void setAbortVisible(bool visible) = 0;
    virtual void alert(const QString &message, const QString &informative) = 0;
    // A run that could not start; shown as an alert unless the client has a better place for it.
    virtual void refuse(const Refusal &refusal) { alert(refusal.message, refusal.informative); }
    virtual void flush() = 0;
    // The run's future has just been fulfilled (on the run thread; need not wait for delivery).
    virtual void runFinished() {}
};
