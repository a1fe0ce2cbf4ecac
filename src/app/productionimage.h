#pragma once

#include "platform/refusal.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

// A memory image as Intel hex describes it: the bytes it sets, by address. The production bench
// reads the session's image once, places each board's serial number into a copy and writes that
// copy for the board's run, so a memory is written once and nothing else of it changes.
//
// The bytes are kept as runs of consecutive addresses, so an image costs about its own size; a
// copy shares the runs until one of them is changed.
class MemoryImage
{
public:
    // Addresses [begin, end).
    struct Range
    {
        qint64 begin = 0;
        qint64 end = 0;
        friend bool operator==(const Range &, const Range &) = default;
    };
    // Asked now and then while a file is read: true ends the reading.
    using StopRequested = std::function<bool()>;

    // The image of an Intel hex file, read by the checks before a run, or the refusal saying
    // which line is wrong. A stop request ends the reading early with a refusal that says so.
    static Refusable<MemoryImage> readIntelHex(const QString &path,
                                               const StopRequested &stopRequested = {});

    bool isEmpty() const { return m_runs.empty(); }
    // The number of bytes set.
    std::size_t size() const;
    // Sets bytes from address on, over whatever the image held there.
    void place(std::uint32_t address, const QByteArray &bytes);
    // The byte at address, or nothing when the image does not set it.
    std::optional<std::uint8_t> at(std::uint32_t address) const;
    // The runs of consecutive bytes set that share an address with range, in address order.
    QList<Range> runsWithin(const Range &range) const;

    // Intel hex text: 16-byte data records of the bytes set, extended linear address records
    // where the upper address changes, and the end record.
    QByteArray toIntelHex() const;
    // Writes the text to a new file; false with the reason in *error.
    bool writeIntelHex(const QString &path, QString *error) const;

private:
    void place(qint64 address, const char *data, qint64 length);

    // By first address; runs neither overlap nor touch.
    std::map<qint64, QByteArray> m_runs;
};
