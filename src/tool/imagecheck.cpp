/*
 * Inspects a program image before avrdude gets it. inspectFile uses stat to check that the path is
 * an existing regular file within the size limit, reads it through RegularFile, and passes the
 * bytes to inspectText. inspectText lets ELF and S-record files through unexamined and sends Intel
 * hex to inspectHex. inspectHex walks the records and checks each one's form, length and checksum.
 * It follows extended address records to absolute addresses, reports each data record to the
 * optional callback, and returns the highest address written with the count of distinct bytes
 * written, which WrittenRanges gathers.
 */
#include "imagecheck.h"

#include "model/regularfile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <vector>

#include <sys/stat.h>

namespace ImageCheck {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Digit values by character, -1 for any other: the check reads every character of large images.
struct DigitTable
{
    signed char value[256];
    constexpr DigitTable()
        : value{}
    {
        // Built at compile time, so each lookup is one array read instead of three range tests.
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                              : static_cast<signed char>(-1);
    }
};
constexpr DigitTable digits;

inline int digitOf(char c)
{
    // The cast to unsigned char keeps characters above 0x7f from giving a negative index.
    return digits.value[static_cast<unsigned char>(c)];
}

Problem problemAt(int line, const QString &reason)
{
    return Problem{line, reason};
}

// The address ranges the data records write. A linker writes its records in address order, so
// consecutive records extend one range and the list stays as short as the image has sections.
class WrittenRanges
{
public:
    void add(qint64 begin, qint64 end)
    {
        // A range that starts where the last one ended extends it: records at 0x0000 (16 bytes)
        // and 0x0010 merge into one range 0x0000-0x0020.
        if (!m_ranges.empty() && m_ranges.back().second == begin)
            m_ranges.back().second = end;
        else
            m_ranges.emplace_back(begin, end);
    }
    // The bytes written, each address once.
    qint64 bytes()
    {
        // Sorting, then skipping what earlier ranges covered, counts overlapping writes once:
        // ranges [0,16) and [8,24) give 24, not 32.
        std::sort(m_ranges.begin(), m_ranges.end());
        qint64 total = 0;
        qint64 coveredTo = 0;
        for (const auto &[begin, end] : m_ranges) {
            const qint64 from = std::max(begin, coveredTo);
            if (end > from)
                total += end - from;
            coveredTo = std::max(coveredTo, end);
        }
        return total;
    }

private:
    std::vector<std::pair<qint64, qint64>> m_ranges;
};

Result inspectHex(const char *begin, const char *end, const DataRecords &onData)
{
    qint64 base = 0;
    qint64 extentEnd = 0;
    WrittenRanges written;
    bool ended = false;
    int lineNumber = 0;
    // Room for the largest record: up to 255 data bytes plus length, two address bytes, type and
    // checksum.
    unsigned char bytes[256 + 5];
    for (const char *at = begin; at < end;) {
        ++lineNumber;
        // Lines end at '\n'; a last line without one runs to the end of the text, and the '\r' of
        // a CRLF ending is trimmed as blank.
        const char *lineEnd = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
        if (!lineEnd)
            lineEnd = end;
        const char *first = at;
        const char *last = lineEnd;
        at = lineEnd + 1;
        while (first < last && isBlank(*first))
            ++first;
        while (last > first && isBlank(last[-1]))
            --last;
        if (first == last)
            continue;
        if (ended)
            return problemAt(lineNumber, QStringLiteral("the file goes on after its end record"));
        if (*first != ':')
            return problemAt(lineNumber,
                             QStringLiteral("the line is not an Intel hex record (a record "
                                            "begins with \u201c:\u201d)"));
        const qint64 digits = last - first - 1;
        // Ten digits form the smallest record, one with no data; the size test keeps the decoded
        // bytes inside the buffer.
        if (digits < 10 || digits % 2 != 0 || digits / 2 > qint64(sizeof bytes))
            return problemAt(lineNumber, QStringLiteral("the record is cut off or too long"));
        const int count = int(digits / 2);
        for (int i = 0; i < count; ++i) {
            const int high = digitOf(first[1 + 2 * i]);
            const int low = digitOf(first[2 + 2 * i]);
            if (high < 0 || low < 0)
                return problemAt(lineNumber,
                                 QStringLiteral("the record holds a character that is not a "
                                                "hexadecimal digit"));
            bytes[i] = static_cast<unsigned char>(high * 16 + low);
        }
        const int length = bytes[0];
        // The length byte must match the digits present: length 0x10 needs 21 decoded bytes.
        if (count != length + 5)
            return problemAt(lineNumber,
                             QStringLiteral("the record's length byte says %1 data bytes, but "
                                            "it holds %2")
                                     .arg(length)
                                     .arg(count - 5));
        unsigned sum = 0;
        for (int i = 0; i < count; ++i)
            sum += bytes[i];
        if ((sum & 0xff) != 0) {
            // The expected checksum is the two's complement of the other bytes' sum: bytes 02 00
            // 00 04 sum to 0x06 and expect 0xFA.
            const unsigned expected = (0x100 - ((sum - bytes[count - 1]) & 0xff)) & 0xff;
            return problemAt(lineNumber,
                             QString::asprintf("the record's checksum is wrong (0x%02X where "
                                               "0x%02X belongs)",
                                               unsigned(bytes[count - 1]),
                                               expected));
        }
        const int type = bytes[3];
        const qint64 address = (qint64(bytes[1]) << 8) | bytes[2];
        // The 16-bit payload of an address record, or -1 when the record does not hold exactly two
        // data bytes.
        const qint64 value16 = length == 2 ? ((qint64(bytes[4]) << 8) | bytes[5]) : -1;
        switch (type) {
        case 0x00:
            // Empty data records extend nothing. Addresses are the base plus the record's 16-bit
            // offset: base 0x10000 and offset 0x0100 give 0x10100.
            if (length > 0) {
                extentEnd = std::max(extentEnd, base + address + length);
                written.add(base + address, base + address + length);
                if (onData)
                    onData(base + address, bytes + 4, length);
            }
            break;
        case 0x01:
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (value16 < 0)
                return problemAt(lineNumber,
                                 QStringLiteral("the extended address record does not hold two "
                                                "bytes"));
            // Type 0x02 sets a segment base (the value times 16) and type 0x04 sets the upper 16
            // bits: 0x1000 and 0x0001 respectively both give 0x10000.
            base = type == 0x02 ? value16 * 16 : value16 << 16;
            break;
        case 0x03:
        case 0x05:
            break; // a start address, which an AVR does not use
        default:
            return problemAt(lineNumber,
                             QStringLiteral("the record type %1 is not one of Intel hex's")
                                     .arg(type, 2, 16, QLatin1Char('0')));
        }
    }
    if (!ended)
        return problemAt(0, QStringLiteral("the file has no end record: it is cut off"));
    return Extent{true, extentEnd, written.bytes()};
}

} // namespace

Result inspectText(const QByteArray &text, const DataRecords &onData)
{
    const char *begin = text.constData();
    const char *end = begin + text.size();
    // An image that starts with the ELF magic bytes is left to avrdude unexamined, with no sizes.
    if (text.startsWith("\x7f"
                        "ELF"))
        return Extent{false, 0, 0};
    const char *first = begin;
    while (first < end && isBlank(*first))
        ++first;
    if (first == end)
        return problemAt(0, QStringLiteral("the file is empty"));
    // 'S' followed by a digit, after any leading blanks, is taken as an S-record file and also
    // passed through unexamined.
    if (*first == 'S' && first + 1 < end && first[1] >= '0' && first[1] <= '9')
        return Extent{false, 0, 0};
    if (*first != ':')
        return problemAt(0,
                         QStringLiteral("the file is not an Intel hex file (nor an ELF or "
                                        "S-record file, the other forms avrdude reads)"));
    return inspectHex(begin, end, onData);
}

Result inspectFile(const QString &path, const DataRecords &onData)
{
    struct stat info
    {};
    const QByteArray native = QFile::encodeName(path);
    // ENOENT and ENOTDIR both mean nothing is at the path; other errors are shown with the
    // system's text.
    if (::stat(native.constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return problemAt(0, QStringLiteral("the file does not exist"));
        return problemAt(0,
                         QStringLiteral("the file cannot be reached (%1)")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // A device, a pipe or a socket reaches avrdude as a stream: standard input, another board's
    // serial port, an endless /dev/zero.
    if (S_ISDIR(info.st_mode))
        return problemAt(0, QStringLiteral("it is a folder, not a file"));
    if (!S_ISREG(info.st_mode))
        return problemAt(0,
                         QStringLiteral("it is not a regular file but a device, a pipe or a "
                                        "socket"));
    // The size is checked from stat first, so an oversized file is refused without being read.
    if (info.st_size > sizeLimit)
        return problemAt(0,
                         QStringLiteral("the file is larger (%1 bytes) than any AVR image")
                                 .arg(qint64(info.st_size)));
    // Read as a regular file again: the path may have been swapped for a FIFO since.
    QString error;
    const std::optional<QByteArray> text
            = RegularFile::read(path,
                                sizeLimit,
                                QStringLiteral("The file is larger than any AVR image."),
                                &error);
    if (!text) {
        // The reading error's trailing period is dropped so the text fits inside the parentheses.
        if (error.endsWith(u'.'))
            error.chop(1);
        return problemAt(0, QStringLiteral("the file cannot be read (%1)").arg(error));
    }
    return inspectText(*text, onData);
}

} // namespace ImageCheck
