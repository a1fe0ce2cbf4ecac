#pragma once

#include "serial/portdetails.h"

#include <QHash>

// Details that the test sets per path; a path it did not set is missing.
class FakePortDetails : public PortDetailsSource
{
public:
    void set(const QString &path, const PortDetails &details) { m_details.insert(path, details); }
    PortDetails details(const QString &path) override
    {
        ++m_lookups;
        return m_details.value(path);
    }
    int lookups() const { return m_lookups; }

private:
    QHash<QString, PortDetails> m_details;
    int m_lookups = 0;
};
