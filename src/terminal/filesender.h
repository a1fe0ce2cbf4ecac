#pragma once

#include "platform/filedescriptor.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class SerialLine;

// Sends the bytes of a file over a serial line, paced to the line's speed so that neither the
// line nor its output queue is ever overrun: each tick gives the line what it can carry until
// the next one. Reports progress; can be cancelled at any time. Main thread.
//
// Only a regular file is sent, and only as long as it keeps the size it had when sending began: a
// device such as /dev/zero would never end, a FIFO would hold the window up, and a file that
// shrinks or grows meanwhile is not the file that was chosen.
class FileSender : public QObject
{
    Q_OBJECT
public:
    explicit FileSender(QObject *parent = nullptr);
    ~FileSender() override;

    // Starts sending path over line at baudrate (bits per second; 10 bits a byte on the wire);
    // false, with the reason in *error, when the path names no regular file, it will not open,
    // or a send is under way.
    bool start(const QString &path, SerialLine *line, int baudrate, QString *error = nullptr);
    void cancel();
    bool sending() const { return m_file.get() >= 0; }
    qint64 sent() const { return m_sent; }
    qint64 total() const { return m_total; }

    static constexpr int tickMilliseconds = 20;
    // The most the line's output queue holds while sending.
    static constexpr qsizetype maxQueued = 4096;

signals:
    void progress(qint64 sent, qint64 total);
    // ok is false when the send was cancelled or failed (error says why when it failed).
    void finished(bool ok, const QString &error);

private:
    void tick();
    void end(bool ok, const QString &error);

    // Why the file no longer is what was chosen (its size changed), or nothing.
    QString changedSize() const;

    FileDescriptor m_file;
    SerialLine *m_line = nullptr;
    QTimer m_timer;
    qint64 m_bytesPerTick = 0;
    qint64 m_sent = 0;
    qint64 m_total = 0;
};
