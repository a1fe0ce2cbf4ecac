#pragma once

#include <QPlainTextEdit>

// The serial terminal view. The serial line behind it comes with the terminal work; until then
// the view is never connected.
class Terminal : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit Terminal(QWidget *parent = nullptr);

    bool connected() const { return m_inputfd >= 0 && m_outputfd >= 0; }
    void closeConnections();
    void setCrlfEnable(bool enable) { m_crlf = enable; }

private:
    int m_outputfd = -1;
    int m_inputfd = -1;
    bool m_crlf = false;
};
