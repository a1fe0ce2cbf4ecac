#pragma once

#include <QString>

// A pseudo-terminal pair for tests: the master side stays with the test, the slave's path is what
// the code under test opens. Optionally a symbolic link to the slave, for the extra-ports patterns.
class PseudoTerminal
{
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isOpen() const { return m_master >= 0; }
    int masterFd() const { return m_master; }
    QString slavePath() const { return m_slavePath; }
    // Hangs the line up, as an unplugged adapter does.
    void closeMaster();
    // Creates a symbolic link at linkPath that points to the slave device.
    bool linkAs(const QString &linkPath) const;

private:
    int m_master = -1;
    QString m_slavePath;
};
