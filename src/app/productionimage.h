#pragma once

#include "platform/refusal.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

// A memory image as Intel hex describes it: the bytes it sets, by address. The production bench
// reads the session's image once, places each board's serial number into a copy and writes that
// copy for the board's run, so a memory is written once and nothing else of it changes.
class MemoryImage
{
public:
    // The image of an Intel hex file, or the refusal saying which line is wrong.
    static Refusable<MemoryImage> readIntelHex(const QString &path);

    bool isEmpty() const { return m_bytes.empty(); }
    std::size_t size() const { return m_bytes.size(); }
    // Sets bytes from address on, over whatever the image held there.
    void place(std::uint32_t address, const QByteArray &bytes);
    // The byte at address, or nothing when the image does not set it.
    std::optional<std::uint8_t> at(std::uint32_t address) const;

    // Intel hex text: 16-byte data records of the bytes set, extended linear address records
    // where the upper address changes, and the end record.
    QByteArray toIntelHex() const;
    // Writes the text to a new file; false with the reason in *error.
    bool writeIntelHex(const QString &path, QString *error) const;

private:
    std::map<std::uint32_t, std::uint8_t> m_bytes;
};
