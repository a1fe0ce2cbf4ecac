#pragma once

#include "tool/portsearch.h"

#include <QList>

// A pause of the port search that only records how long it was asked to wait, so a search of
// 100 polls takes no time in a test.
class RecordingPause : public PortSearchPause
{
public:
    void pause(int milliseconds) override { m_pauses.append(milliseconds); }
    const QList<int> &pauses() const { return m_pauses; }

private:
    QList<int> m_pauses;
};
