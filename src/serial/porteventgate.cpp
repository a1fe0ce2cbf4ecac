/*
 * Counts nested holds, each Hold pairing one hold with one release; opened fires once the count
 * returns to zero.
 */
#include "porteventgate.h"

PortEventGate::Hold::Hold(PortEventGate &gate)
    : m_gate(gate)
{
    m_gate.hold();
}

PortEventGate::Hold::~Hold()
{
    m_gate.release();
}

void PortEventGate::hold()
{
    ++m_holds;
}

void PortEventGate::release()
{
    if (m_holds == 0)
        return;
    if (--m_holds == 0)
        emit opened();
}
