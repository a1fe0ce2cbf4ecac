#include "terminal.h"

#include <unistd.h>

Terminal::Terminal(QWidget *parent)
    : QPlainTextEdit(parent)
{}

void Terminal::closeConnections()
{
    if (m_inputfd >= 0)
        ::close(m_inputfd);
    if (m_outputfd >= 0)
        ::close(m_outputfd);
    m_inputfd = -1;
    m_outputfd = -1;
}
