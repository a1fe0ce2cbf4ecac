#include "productionimage.h"

#include <QFile>

namespace {

Refusal lineRefusal(const QString &path, int line, const QString &why)
{
    return Refusal{QStringLiteral("The image cannot be read."),
                   QStringLiteral("%1, line %2: %3").arg(path).arg(line).arg(why)};
}

void appendRecord(QByteArray &text, int type, std::uint16_t address, const QByteArray &data)
{
    QByteArray record;
    record.append(char(data.size()));
    record.append(char(address >> 8));
    record.append(char(address & 0xff));
    record.append(char(type));
    record.append(data);
    unsigned sum = 0;
    for (const char c : std::as_const(record))
        sum += static_cast<unsigned char>(c);
    record.append(char((0x100 - (sum & 0xff)) & 0xff));
    text += ':' + record.toHex().toUpper() + '\n';
}

} // namespace

Refusable<MemoryImage> MemoryImage::readIntelHex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Refusal{QStringLiteral("The image cannot be read."),
                       QStringLiteral("%1: %2").arg(path, file.errorString())};
    MemoryImage image;
    std::uint32_t base = 0;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QByteArray line = file.readLine(1024).trimmed();
        if (line.isEmpty())
            continue;
        if (!line.startsWith(':') || line.size() % 2 != 1)
            return lineRefusal(path, number, QStringLiteral("not an Intel hex record"));
        const QByteArray record = QByteArray::fromHex(line.mid(1));
        if (record.size() < 5 || record.toHex().size() != line.size() - 1)
            return lineRefusal(path, number, QStringLiteral("not an Intel hex record"));
        const int length = static_cast<unsigned char>(record[0]);
        if (record.size() != length + 5)
            return lineRefusal(path, number, QStringLiteral("the record's length is wrong"));
        unsigned sum = 0;
        for (const char c : record)
            sum += static_cast<unsigned char>(c);
        if ((sum & 0xff) != 0)
            return lineRefusal(path, number, QStringLiteral("the checksum is wrong"));
        const std::uint32_t address = (std::uint32_t(static_cast<unsigned char>(record[1])) << 8)
                                      | static_cast<unsigned char>(record[2]);
        const int type = static_cast<unsigned char>(record[3]);
        const auto word = [&record] {
            return (std::uint32_t(static_cast<unsigned char>(record[4])) << 8)
                   | static_cast<unsigned char>(record[5]);
        };
        if (type == 0) {
            for (int i = 0; i < length; ++i)
                image.m_bytes[base + address + std::uint32_t(i)] = static_cast<std::uint8_t>(
                        record[4 + i]);
        } else if (type == 1) {
            break;
        } else if (type == 2 || type == 4) {
            if (length != 2)
                return lineRefusal(path, number, QStringLiteral("the address record is wrong"));
            base = type == 2 ? word() << 4 : word() << 16;
        }
        // Start address records (3 and 5) say nothing about the memory's content.
    }
    return image;
}

void MemoryImage::place(std::uint32_t address, const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        m_bytes[address + std::uint32_t(i)] = static_cast<std::uint8_t>(bytes.at(i));
}

std::optional<std::uint8_t> MemoryImage::at(std::uint32_t address) const
{
    const auto found = m_bytes.find(address);
    if (found == m_bytes.end())
        return std::nullopt;
    return found->second;
}

QByteArray MemoryImage::toIntelHex() const
{
    QByteArray text;
    std::uint32_t upper = 0;
    auto it = m_bytes.begin();
    while (it != m_bytes.end()) {
        const std::uint32_t start = it->first;
        if ((start >> 16) != upper) {
            upper = start >> 16;
            QByteArray segment;
            segment.append(char(upper >> 8)).append(char(upper & 0xff));
            appendRecord(text, 4, 0, segment);
        }
        // A record holds consecutive bytes, at most 16, and never crosses a 64 KiB boundary.
        QByteArray data;
        std::uint32_t next = start;
        while (it != m_bytes.end() && it->first == next && data.size() < 16
               && (next >> 16) == upper) {
            data.append(char(it->second));
            ++next;
            ++it;
        }
        appendRecord(text, 0, std::uint16_t(start & 0xffff), data);
    }
    appendRecord(text, 1, 0, {});
    return text;
}

bool MemoryImage::writeIntelHex(const QString &path, QString *error) const
{
    QFile file(path);
    const QByteArray text = toIntelHex();
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text) != text.size()
        || !file.flush()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
