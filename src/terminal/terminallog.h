#pragma once

#include "platform/filedescriptor.h"
#include "terminal/receivedformat.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>

// A continuous log of a terminal's line, appended to a file the user chose: what is received as
// text (with the time each line was read when timestamps are on) and, on lines of their own
// marked "> ", what is sent. Only a regular file takes the log (a FIFO would hold the window up,
// a device is no log). A write that fails (a full disk) stops the log and says why in the
// system's words; the terminal goes on without it.
class TerminalLog : public QObject
{
    Q_OBJECT
public:
    explicit TerminalLog(QObject *parent = nullptr);
    ~TerminalLog() override;

    // Opens path for appending (made when missing); false, with the reason in *error, when it
    // names no regular file or will not open.
    bool start(const QString &path, QString *error = nullptr);
    void stop();
    bool active() const { return m_file.get() >= 0; }
    const QString &path() const { return m_path; }

    void setTimestamps(bool on) { m_format.setTimestamps(on); }

    void received(QByteArrayView bytes, qint64 readTime);
    void sent(QByteArrayView bytes, qint64 sendTime);

signals:
    // The log stopped on a write error.
    void failed(const QString &message);

private:
    void write(const QString &text);

    FileDescriptor m_file;
    QString m_path;
    ReceivedFormat m_format;
    bool m_atLineStart = true;
};
