#pragma once

#include "serial/porteventgate.h"
#include "tool/portsearch.h"

// The pause of the "(Dynamic)" port search with the hot-plug gate held: the search holds the main
// thread between its pauses, so holding the gate in them keeps port events (which would rebuild
// the pop-ups and may alert) out of the whole search, whatever the pause does meanwhile.
class GatedPortSearchPause : public PortSearchPause
{
public:
    // Both outlive this object.
    GatedPortSearchPause(PortSearchPause &pause, PortEventGate &gate)
        : m_pause(pause)
        , m_gate(gate)
    {}

    void pause(int milliseconds) override
    {
        PortEventGate::Hold hold(m_gate);
        m_pause.pause(milliseconds);
    }

private:
    PortSearchPause &m_pause;
    PortEventGate &m_gate;
};
