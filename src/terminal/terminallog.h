#pragma once

#include "terminal/receivedformat.h"

#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <memory>

class QFile;

// A continuous log of a terminal's line, appended to a file the user chose: what is received as
// text (with the time each line was read when timestamps are on) and, on lines of their own
// marked "> ", what is sent. A write that fails (a full disk) stops the log and says why; the
// terminal goes on without it.
class TerminalLog : public QObject
{
    Q_OBJECT
public:
    explicit TerminalLog(QObject *parent = nullptr);
    ~TerminalLog() override;

    // Opens path for appending; false, with the reason in *error, when it will not open.
    bool start(const QString &path, QString *error = nullptr);
    void stop();
    bool active() const { return m_file != nullptr; }
    const QString &path() const { return m_path; }

    void setTimestamps(bool on) { m_format.setTimestamps(on); }

    void received(QByteArrayView bytes, qint64 readTime);
    void sent(QByteArrayView bytes, qint64 sendTime);

signals:
    // The log stopped on a write error.
    void failed(const QString &message);

private:
    void write(const QString &text);

    std::unique_ptr<QFile> m_file;
    QString m_path;
    ReceivedFormat m_format;
    bool m_atLineStart = true;
};
