#include "productionlog.h"

#include "model/regularfile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace ProductionLog {

namespace {

// Appends bytes to the log (the header first, to an empty or new file), then syncs it. The log is
// opened as a regular file, a link at its name not followed: a FIFO there is refused rather than
// waited on.
std::optional<QString> appendBytes(const QString &path, bool withRecord, const QByteArray &bytes)
{
    QString why;
    const std::optional<FileDescriptor> file = RegularFile::open(path,
                                                                 RegularFile::Access::Append,
                                                                 &why,
                                                                 RegularFile::Links::Refuse);
    if (!file)
        return why;
    QByteArray text;
    struct stat info
    {};
    if (::fstat(file->get(), &info) != 0)
        return RegularFile::reason(errno);
    if (info.st_size == 0)
        text = header();
    if (withRecord)
        text += bytes;
    if (!RegularFile::writeAll(file->get(), text, &why))
        return why;
    if (!text.isEmpty() && ::fsync(file->get()) != 0)
        return RegularFile::reason(errno);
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
