/*
 * Records every report a runner client receives as one event in a single list, in arrival order,
 * behind one mutex, so a runner thread can report while the test reads. Prints keep their kind and
 * text; abort visibility, alerts and flushes become events of their own. The readers return copies
 * or concatenations built under the same lock.
 */
#pragma once

#include "tool/runnerclient.h"

#include <QList>
#include <QString>

#include <mutex>

// A runner client that records every report, thread-safely, for tests without widgets.
class RecordingClient : public RunnerClient
{
public:
    struct Piece
    {
        TextKind kind;
        QString text;
    };
    struct Event
    {
        // Fields a type does not use keep their defaults, a Plain kind and empty texts; an alert's
        // message goes in text and its informative text in informative.
        enum Type { Print, AbortShown, AbortHidden, Alert, Flush } type;
        TextKind kind = TextKind::Plain;
        QString text;
        QString informative;
    };

    void print(TextKind kind, const QString &text) override
    {
        std::lock_guard lock(m_mutex);
        m_events.append({Event::Print, kind, text, {}});
    }
    void setAbortVisible(bool visible) override
    {
        std::lock_guard lock(m_mutex);
        m_events.append({visible ? Event::AbortShown : Event::AbortHidden, {}, {}, {}});
    }
    void alert(const QString &message, const QString &informative) override
    {
        std::lock_guard lock(m_mutex);
        m_events.append({Event::Alert, {}, message, informative});
    }
    void flush() override
    {
        std::lock_guard lock(m_mutex);
        m_events.append({Event::Flush, {}, {}, {}});
    }

    QList<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        // A copy, so the caller can walk it while reports keep arriving.
        return m_events;
    }
    // All printed text of one kind, concatenated.
    QString text(TextKind kind) const
    {
        std::lock_guard lock(m_mutex);
        QString all;
        for (const Event &e : m_events)
            if (e.type == Event::Print && e.kind == kind)
                all += e.text;
        return all;
    }
    // All printed text in order.
    QString transcript() const
    {
        std::lock_guard lock(m_mutex);
        QString all;
        for (const Event &e : m_events)
            if (e.type == Event::Print)
                all += e.text;
        return all;
    }

private:
    mutable std::mutex m_mutex;
    QList<Event> m_events;
};
