#include "productionlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ProductionLog {

namespace {

// Appends bytes with one write per call to a file opened for appending, then syncs it.
std::optional<QString> appendBytes(const QString &path, bool withRecord, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          0644);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    QByteArray text;
    struct stat info
    {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return QStringLiteral("not a regular file");
    }
    if (info.st_size == 0)
        text = header();
    if (withRecord)
        text += bytes;
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd,
                                        text.constData() + done,
                                        std::size_t(text.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return why;
        }
        done += written;
    }
    const bool synced = text.isEmpty() || ::fsync(fd) == 0;
    const QString why = synced ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    if (!synced)
        return why;
    return std::nullopt;
}

} // namespace

QString pathFor(const QString &sessionFile)
{
    const QFileInfo info(sessionFile);
    QString base = info.fileName();
    if (base.endsWith(QLatin1String(".flashkit"), Qt::CaseInsensitive))
        base.chop(int(qstrlen(".flashkit")));
    return info.absoluteDir().filePath(base + QStringLiteral("-production.csv"));
}

QByteArray header()
{
    return "time,port,usb serial,chip signature,serial number,result,seconds,error\r\n";
}

QByteArray field(const QString &text)
{
    QString value = text;
    if (!value.isEmpty()
        && (value.front() == u'=' || value.front() == u'+' || value.front() == u'-'
            || value.front() == u'@' || value.front() == u'\t' || value.front() == u'\r'))
        value.prepend(u'\'');
    value.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return '"' + value.toUtf8() + '"';
}

QByteArray line(const ProductionRecord &record)
{
    QByteArrayList fields;
    // With the offset from UTC, so lines from either side of a clock change sort and compare.
    const QDateTime time = record.time.toOffsetFromUtc(record.time.offsetFromUtc());
    fields << field(time.toString(Qt::ISODate)) << field(record.port) << field(record.usbSerial)
           << field(record.signature.isEmpty() ? QString()
                                               : QString::fromLatin1(record.signature.toHex()))
           << (record.serialNumber ? QByteArray::number(quint64(*record.serialNumber))
                                   : QByteArray())
           << (record.passed ? QByteArray("pass") : QByteArray("fail"))
           << QByteArray::number(record.seconds, 'f', 2) << field(record.error);
    return fields.join(',') + "\r\n";
}

std::optional<QString> append(const QString &path, const ProductionRecord &record)
{
    return appendBytes(path, true, line(record));
}

std::optional<QString> prepare(const QString &path)
{
    return appendBytes(path, false, {});
}

} // namespace ProductionLog
