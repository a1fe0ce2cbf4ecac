#pragma once

#include "serial/portregistry.h"

#include <QStringList>

class PortRegistry;

// A session's port table: short names (`stream`) and device paths (`path`) of the ports found by
// the latest enumeration, in the registry's order. Entries at and beyond count() are stale and
// never read.
class PortTable
{
public:
    // Enumerates (at most 32 ports) and replaces the first entries; returns the new count.
    int refresh(PortRegistry &registry);
    // Takes an enumeration made elsewhere (at most 32 ports are kept); returns the new count.
    int assign(const QList<SerialPort> &ports);

    int count() const { return m_count; }
    const QStringList &stream() const { return m_stream; }
    const QStringList &path() const { return m_path; }
    // The current ports only.
    QList<SerialPort> ports() const;
    // The paths of the current ports only.
    QStringList currentPaths() const { return m_path.mid(0, m_count); }

private:
    QStringList m_stream;
    QStringList m_path;
    int m_count = 0;
};
