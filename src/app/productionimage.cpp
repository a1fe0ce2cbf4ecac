#include "productionimage.h"

#include "tool/imagecheck.h"

#include <QFile>

namespace {

Refusal lineRefusal(const QString &path, int line, const QString &why)
{
    return Refusal{QStringLiteral("The image cannot be read."),
                   line > 0 ? QStringLiteral("%1, line %2: %3").arg(path).arg(line).arg(why)
                            : QStringLiteral("%1: %2").arg(path, why)};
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
    MemoryImage image;
    const ImageCheck::Result result = ImageCheck::inspectFile(
            path, [&image](qint64 address, const unsigned char *data, int length) {
                for (int i = 0; i < length; ++i)
                    image.m_bytes[std::uint32_t(address + i)] = data[i];
            });
    if (const auto *problem = std::get_if<ImageCheck::Problem>(&result))
        return lineRefusal(path, problem->line, problem->reason);
    if (!std::get<ImageCheck::Extent>(result).checked)
        return lineRefusal(path, 0, QStringLiteral("not an Intel hex file"));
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
