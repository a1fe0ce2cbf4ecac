/*
 * Opens a pseudo-terminal master, grants and unlocks its slave and records the slave's path. If
 * any step fails, the master is closed and set to -1, so isOpen() is false and slavePath() stays
 * empty.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

PseudoTerminal::PseudoTerminal()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return;
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        ::close(m_master);
        m_master = -1;
        return;
    }
    char name[128];
    if (::ptsname_r(m_master, name, sizeof name) != 0) {
        ::close(m_master);
        m_master = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
}

PseudoTerminal::~PseudoTerminal()
{
    if (m_master >= 0)
        ::close(m_master);
}

void PseudoTerminal::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    // Setting -1 keeps the destructor from closing the descriptor a second time.
    m_master = -1;
}

bool PseudoTerminal::linkAs(const QString &linkPath) const
{
    // Gives false when the pair is not open, or when symlink fails, for instance because linkPath
    // already exists.
    return isOpen()
           && ::symlink(m_slavePath.toLocal8Bit().constData(), linkPath.toLocal8Bit().constData())
                      == 0;
}
