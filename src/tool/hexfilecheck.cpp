/*
 * Decides whether a file avrdude wrote is complete Intel hex, and returns a console message or an
 * empty text. problem() reads the file through RegularFile with a size cap, then decodes each
 * non-empty line via recordBytes and hexDigit and checks its length, its checksum and that nothing
 * follows the end record.
 */
#include "hexfilecheck.h"

#include "model/regularfile.h"

#include <QByteArrayList>

namespace HexFileCheck {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

// The record's bytes (length, address, type, data, checksum), or empty when the line is no record.
QByteArray recordBytes(const QByteArray &line)
{
    // A record is ':' plus an even number of digits, at least ten: length, two address bytes, type
    // and checksum.
    if (line.size() < 11 || line.at(0) != ':' || (line.size() - 1) % 2 != 0)
        return {};
    QByteArray bytes;
    for (qsizetype at = 1; at + 1 < line.size(); at += 2) {
        const int high = hexDigit(line[at]);
        const int low = hexDigit(line[at + 1]);
        if (high < 0 || low < 0)
            return {};
        bytes.append(char(high * 16 + low));
    }
    return bytes;
}

} // namespace

QString problem(const QString &path)
{
    // A dump of the largest parts is a few megabytes of text; anything far beyond is not ours.
    constexpr qint64 sizeLimit = 64 * 1024 * 1024;
    QString tooLarge = QStringLiteral("%1 is larger than any dump").arg(path);
    QString error;
    const std::optional<QByteArray> read = RegularFile::read(path, sizeLimit, tooLarge, &error);
    if (!read) {
        // The size refusal is recognised by comparing with the text passed in, and is reported as
        // it is.
        if (error == tooLarge)
            return tooLarge;
        if (error.endsWith(u'.'))
            error.chop(1);
        return QStringLiteral("%1 was not written (%2)").arg(path, error);
    }
    const QByteArray &text = *read;
    if (text.isEmpty())
        return QStringLiteral("%1 is empty").arg(path);

    int lineNumber = 0;
    bool ended = false;
    // Splitting on '\n' and chopping a '\r' accepts both line-end styles; blank lines, including
    // the one after a final newline, are skipped.
    for (QByteArray line : text.split('\n')) {
        ++lineNumber;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (ended)
            return QStringLiteral("%1 goes on after its end record").arg(path);
        const QByteArray record = recordBytes(line);
        const auto length = record.isEmpty() ? -1 : int(quint8(record.at(0)));
        // The record must hold exactly its length byte plus five more bytes: length 0x10 needs 21
        // bytes.
        if (length < 0 || record.size() != length + 5)
            return QStringLiteral("%1 is cut off or damaged at line %2").arg(path).arg(lineNumber);
        quint8 sum = 0;
        for (const char byte : record)
            sum += quint8(byte);
        // All bytes, checksum included, must add up to 0 modulo 256.
        if (sum != 0)
            return QStringLiteral("%1 has a wrong checksum at line %2").arg(path).arg(lineNumber);
        // Type byte 0x01 marks the end record; any further non-empty line is then rejected.
        ended = record.at(3) == 0x01;
    }
    if (!ended)
        return QStringLiteral("%1 is cut off: it has no end record").arg(path);
    return {};
}

} // namespace HexFileCheck
