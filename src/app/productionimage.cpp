#include "productionimage.h"

#include "tool/imagecheck.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Intel hex gives addresses of 32 bits.
constexpr qint64 addressSpace = qint64(1) << 32;
// A stop request is asked for after this many data records: often enough to end the reading of
// the largest file at once, seldom enough to cost nothing.
constexpr int recordsBetweenStopChecks = 256;

// Thrown from the image check's report of a record when a stop is requested, and caught where
// the reading began: the check itself reads on to the end of the file.
struct ReadingStopped
{};

// Data records as read: where the bytes go and where they lie among the bytes read.
struct Record
{
    qint64 address;
    qint64 offset;
    qint64 length;
};

Refusal lineRefusal(const QString &path, int line, const QString &why)
{
    return Refusal{QStringLiteral("The image cannot be read."),
                   line > 0 ? QStringLiteral("%1, line %2: %3").arg(path).arg(line).arg(why)
                            : QStringLiteral("%1: %2").arg(path, why)};
}

void appendRecord(QByteArray &text,
                  int type,
                  std::uint16_t address,
                  const char *data = nullptr,
                  int length = 0)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    // ':', length, address, type, up to 255 data bytes and the checksum as hex pairs, newline.
    char line[1 + 2 * (4 + 255 + 1) + 1];
    int at = 0;
    unsigned sum = 0;
    const auto put = [&](unsigned byte) {
        line[at++] = digits[byte >> 4];
        line[at++] = digits[byte & 0x0f];
        sum += byte;
    };
    line[at++] = ':';
    put(unsigned(length));
    put(address >> 8);
    put(address & 0xffu);
    put(unsigned(type));
    for (int i = 0; i < length; ++i)
        put(static_cast<unsigned char>(data[i]));
    put((0x100 - (sum & 0xff)) & 0xff);
    line[at++] = '\n';
    text.append(line, at);
}

} // namespace

Refusable<MemoryImage> MemoryImage::readIntelHex(const QString &path,
                                                 const StopRequested &stopRequested)
{
    // Every data record's bytes one after the other, and where each record puts them; records
    // that follow on from the one before (as a linker writes them) make one entry.
    QByteArray bytes;
    std::vector<Record> records;
    int sinceStopCheck = 0;
    const auto onData = [&](qint64 address, const unsigned char *data, int length) {
        if (stopRequested && ++sinceStopCheck >= recordsBetweenStopChecks) {
            sinceStopCheck = 0;
            if (stopRequested())
                throw ReadingStopped{};
        }
        if (!records.empty() && records.back().address + records.back().length == address)
            records.back().length += length;
        else
            records.push_back({address, bytes.size(), length});
        bytes.append(reinterpret_cast<const char *>(data), length);
    };
    ImageCheck::Result result;
    try {
        result = ImageCheck::inspectFile(path, onData);
    } catch (const ReadingStopped &) {
        return lineRefusal(path, 0, QStringLiteral("the reading was stopped"));
    }
    if (const auto *problem = std::get_if<ImageCheck::Problem>(&result))
        return lineRefusal(path, problem->line, problem->reason);
    const ImageCheck::Extent &extent = std::get<ImageCheck::Extent>(result);
    if (!extent.checked)
        return lineRefusal(path, 0, QStringLiteral("not an Intel hex file"));
    if (extent.end > addressSpace)
        return lineRefusal(path,
                           0,
                           QStringLiteral("its records reach past the 4 GiB that Intel hex "
                                          "addresses (to 0x%1)")
                                   .arg(QString::number(extent.end - 1, 16).toUpper()));

    MemoryImage image;
    if (records.size() == 1) {
        image.m_runs.emplace(records.front().address, std::move(bytes));
        return image;
    }
    // The runs are the written ranges merged; the records are then copied into them in the order
    // of the file, so that where two records write one address the later one counts, as it does
    // for avrdude.
    std::vector<Range> ranges;
    ranges.reserve(records.size());
    for (const Record &record : records)
        ranges.push_back({record.address, record.address + record.length});
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) {
        return a.begin < b.begin;
    });
    std::vector<Range> merged;
    for (const Range &range : ranges) {
        if (!merged.empty() && merged.back().end >= range.begin)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    for (const Range &range : merged)
        image.m_runs.emplace(range.begin, QByteArray(range.end - range.begin, Qt::Uninitialized));
    for (const Record &record : records) {
        auto run = std::prev(image.m_runs.upper_bound(record.address));
        std::memcpy(run->second.data() + (record.address - run->first),
                    bytes.constData() + record.offset,
                    std::size_t(record.length));
    }
    return image;
}

std::size_t MemoryImage::size() const
{
    std::size_t total = 0;
    for (const auto &[start, run] : m_runs)
        total += std::size_t(run.size());
    return total;
}

void MemoryImage::place(std::uint32_t address, const QByteArray &bytes)
{
    place(qint64(address), bytes.constData(), bytes.size());
}

void MemoryImage::place(qint64 address, const char *data, qint64 length)
{
    if (length <= 0)
        return;
    const qint64 end = address + length;
    // The runs the bytes overlap or touch: [first, last).
    auto first = m_runs.upper_bound(address);
    if (first != m_runs.begin()) {
        const auto before = std::prev(first);
        if (before->first + before->second.size() >= address)
            first = before;
    }
    auto last = first;
    while (last != m_runs.end() && last->first <= end)
        ++last;
    if (first == last) {
        m_runs.emplace_hint(last, address, QByteArray(data, length));
        return;
    }
    if (first->first <= address && std::next(first) == last) {
        // Within or at the end of one run: written in place.
        QByteArray &run = first->second;
        const qint64 offset = address - first->first;
        const qint64 over = std::min(length, run.size() - offset);
        std::memcpy(run.data() + offset, data, std::size_t(over));
        run.append(data + over, length - over);
        return;
    }
    const qint64 start = std::min(first->first, address);
    const auto lastRun = std::prev(last);
    const qint64 stop = std::max(end, lastRun->first + lastRun->second.size());
    QByteArray joined(stop - start, Qt::Uninitialized);
    for (auto it = first; it != last; ++it)
        std::memcpy(joined.data() + (it->first - start),
                    it->second.constData(),
                    std::size_t(it->second.size()));
    std::memcpy(joined.data() + (address - start), data, std::size_t(length));
    m_runs.erase(first, last);
    m_runs.emplace(start, std::move(joined));
}

std::optional<std::uint8_t> MemoryImage::at(std::uint32_t address) const
{
    auto found = m_runs.upper_bound(address);
    if (found == m_runs.begin())
        return std::nullopt;
    --found;
    const qint64 offset = qint64(address) - found->first;
    if (offset >= found->second.size())
        return std::nullopt;
    return static_cast<std::uint8_t>(found->second.at(offset));
}

QList<MemoryImage::Range> MemoryImage::runsWithin(const Range &range) const
{
    QList<Range> runs;
    auto it = m_runs.upper_bound(range.begin);
    if (it != m_runs.begin())
        --it;
    for (; it != m_runs.end() && it->first < range.end; ++it) {
        const Range run{it->first, it->first + it->second.size()};
        if (run.end > range.begin)
            runs.append(run);
    }
    return runs;
}

QByteArray MemoryImage::toIntelHex() const
{
    QByteArray text;
    // 44 characters for each 16 bytes, and a few records beside them.
    text.reserve(qsizetype(size() / 16) * 44 + qsizetype(m_runs.size()) * 64 + 64);
    qint64 upper = 0;
    for (const auto &[start, run] : m_runs) {
        const qint64 end = start + run.size();
        for (qint64 at = start; at < end;) {
            if ((at >> 16) != upper) {
                upper = at >> 16;
                const char segment[] = {char(upper >> 8), char(upper & 0xff)};
                appendRecord(text, 4, 0, segment, 2);
            }
            // A record holds at most 16 bytes and never crosses a 64 KiB boundary.
            const qint64 count = std::min({end - at, qint64(16), ((upper + 1) << 16) - at});
            appendRecord(text,
                         0,
                         std::uint16_t(at & 0xffff),
                         run.constData() + (at - start),
                         int(count));
            at += count;
        }
    }
    appendRecord(text, 1, 0);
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
