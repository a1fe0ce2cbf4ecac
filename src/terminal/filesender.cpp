#include "filesender.h"

#include "serial/serialline.h"

#include <QFile>

#include <algorithm>

FileSender::FileSender(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(tickMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &FileSender::tick);
}

FileSender::~FileSender() = default;

bool FileSender::start(const QString &path, SerialLine *line, int baudrate, QString *error)
{
    if (sending()) {
        if (error)
            *error = tr("A file is being sent already.");
        return false;
    }
    if (!line || !line->outputConnected()) {
        if (error)
            *error = tr("The line is not open.");
        return false;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        if (error)
            *error = file->errorString();
        return false;
    }
    m_file = std::move(file);
    m_line = line;
    m_total = m_file->size();
    m_sent = 0;
    // Ten bits a byte on the wire (start, eight data, stop); at least one byte a tick.
    const qint64 rate = baudrate > 0 ? baudrate : 9600;
    m_bytesPerTick = std::max<qint64>(1, rate / 10 * tickMilliseconds / 1000);
    m_timer.start();
    emit progress(0, m_total);
    tick();
    return true;
}

void FileSender::cancel()
{
    if (sending())
        end(false, QString());
}

void FileSender::tick()
{
    if (!m_file)
        return;
    if (!m_line->outputConnected()) {
        end(false, tr("The line closed."));
        return;
    }
    // Only what the line carries until the next tick, and never more queued than maxQueued.
    const qint64 room = std::min<qint64>(m_bytesPerTick, maxQueued - m_line->pendingOutput());
    if (room <= 0)
        return;
    const QByteArray chunk = m_file->read(room);
    if (!chunk.isEmpty()) {
        m_line->write(chunk);
        m_sent += chunk.size();
        emit progress(m_sent, m_total);
    }
    if (m_file->atEnd() || (chunk.isEmpty() && m_file->error() == QFile::NoError)) {
        end(true, QString());
        return;
    }
    if (chunk.isEmpty())
        end(false, m_file->errorString());
}

void FileSender::end(bool ok, const QString &error)
{
    m_timer.stop();
    m_file.reset();
    m_line = nullptr;
    emit finished(ok, error);
}
