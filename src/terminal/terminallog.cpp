/*
 * Keeps the log file: received bytes pass through the log's own ReceivedFormat, so lines break and
 * are stamped as the view's are, while sent bytes become lines marked "> ". Nothing is written
 * until start succeeds; write remembers whether the file ends mid-line, so that sent text starts a
 * line of its own. A failed write closes the file and emits failed.
 */
#include "terminallog.h"

#include "model/regularfile.h"

TerminalLog::TerminalLog(QObject *parent)
    : QObject(parent)
{}

TerminalLog::~TerminalLog() = default;

bool TerminalLog::start(const QString &path, QString *error)
{
    // Stopping first means a failed open leaves the log off rather than still writing to the
    // previous file.
    stop();
    // Each write goes to the file at once, and its failure is seen at once.
    std::optional<FileDescriptor> file = RegularFile::open(path,
                                                           RegularFile::Access::Append,
                                                           error);
    if (!file)
        return false;
    m_file = std::move(*file);
    m_path = path;
    m_format.reset();
    m_atLineStart = true;
    return true;
}

void TerminalLog::stop()
{
    m_file.reset();
}

void TerminalLog::received(QByteArrayView bytes, qint64 readTime)
{
    if (!active())
        return;
    QString text;
    m_format.add(bytes, readTime, text);
    write(text);
}

void TerminalLog::sent(QByteArrayView bytes, qint64 sendTime)
{
    if (!active())
        return;
    QString text = QString::fromUtf8(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    // Without the chop, a typed "ls\r" would become "ls\n" and split into "ls" and "", logging an
    // extra bare "> " line.
    if (text.endsWith(u'\n'))
        text.chop(1);
    // Received text that ended mid-line is closed first, so the marked line never joins it.
    QString marked = m_atLineStart ? QString() : QStringLiteral("\n");
    const QString stamp = m_format.timestamps() ? ReceivedFormat::stamp(sendTime) : QString();
    for (const QString &line : text.split(u'\n'))
        marked += stamp + QLatin1String("> ") + line + QLatin1Char('\n');
    write(marked);
    // What the board sends next starts a line of its own in the log.
    m_format.reset();
}

void TerminalLog::write(const QString &text)
{
    if (text.isEmpty() || !active())
        return;
    QString reason;
    if (!RegularFile::writeAll(m_file.get(), text.toUtf8(), &reason)) {
        const QString path = m_path;
        // Closing the file makes active() false, so later calls write nothing.
        stop();
        emit failed(tr("The log to %1 stopped: %2").arg(path, reason));
        return;
    }
    m_atLineStart = text.endsWith(u'\n');
}
