/*
 * Lookups and bit arithmetic over the fuse table. It finds a part by avrdude id or by
 * case-insensitive name, a byte by memory, and a field by name. It maps each memory to its avrdude
 * name, session key and display text, and it packs or unpacks a field's bits, which need not be
 * adjacent.
 */
#include "fusetable.h"

#include "model/sessionsettings.h"

#include <bit>

std::uint8_t FuseByte::usedMask() const
{
    // The union of every field's mask; bits outside it belong to no field.
    std::uint8_t mask = 0;
    for (const FuseField &field : fields)
        mask |= field.mask;
    return mask;
}

const FuseField *FuseByte::field(QAnyStringView name) const
{
    for (const FuseField &field : fields)
        if (QAnyStringView::compare(name, QLatin1StringView(field.name)) == 0)
            return &field;
    return nullptr;
}

const FuseByte *PartFuses::byte(FuseMemory memory) const
{
    for (const FuseByte &byte : bytes())
        if (byte.memory == memory)
            return &byte;
    return nullptr;
}

namespace FuseTable {

const PartFuses *byId(QAnyStringView avrdudeId)
{
    // An empty id returns nothing without searching the table.
    if (avrdudeId.isEmpty())
        return nullptr;
    for (const PartFuses &part : parts())
        if (QAnyStringView::compare(avrdudeId, QLatin1StringView(part.avrdudeId)) == 0)
            return &part;
    return nullptr;
}

const PartFuses *byName(QAnyStringView name)
{
    if (name.isEmpty())
        return nullptr;
    for (const PartFuses &part : parts())
        if (QAnyStringView::compare(name, QLatin1StringView(part.name), Qt::CaseInsensitive) == 0)
            return &part;
    return nullptr;
}

QString memoryName(FuseMemory memory)
{
    switch (memory) {
    case FuseMemory::Fuse:
        return QStringLiteral("fuse");
    case FuseMemory::Lfuse:
        return QStringLiteral("lfuse");
    case FuseMemory::Hfuse:
        return QStringLiteral("hfuse");
    case FuseMemory::Efuse:
        return QStringLiteral("efuse");
    }
    // A value that no case names falls through to an empty text.
    return {};
}

QString sessionKey(FuseMemory memory)
{
    switch (memory) {
    case FuseMemory::Fuse:
        return SessionKeys::fuse;
    case FuseMemory::Lfuse:
        return SessionKeys::lFuse;
    case FuseMemory::Hfuse:
        return SessionKeys::hFuse;
    case FuseMemory::Efuse:
        return SessionKeys::eFuse;
    }
    return {};
}

QString displayName(FuseMemory memory)
{
    switch (memory) {
    case FuseMemory::Fuse:
        return QStringLiteral("fuse byte");
    case FuseMemory::Lfuse:
        return QStringLiteral("low fuse byte");
    case FuseMemory::Hfuse:
        return QStringLiteral("high fuse byte");
    case FuseMemory::Efuse:
        return QStringLiteral("extended fuse byte");
    }
    return {};
}

std::optional<FuseMemory> memoryFromName(QStringView name)
{
    // Matches exactly against the avrdude names: "hfuse" finds Hfuse, while "HFUSE" finds nothing.
    for (FuseMemory memory : allMemories)
        if (name == memoryName(memory))
            return memory;
    return std::nullopt;
}

unsigned fieldValue(const FuseField &field, std::uint8_t byte)
{
    // Gathers the field's bits into a compact number, lowest mask bit first. With mask 0x3c and
    // byte 0x28, byte bits 3 and 5 land in value bits 1 and 3, giving 0b1010 = 10.
    unsigned value = 0;
    int out = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (field.mask & (1u << bit)) {
            if (byte & (1u << bit))
                value |= 1u << out;
            ++out;
        }
    }
    return value;
}

std::uint8_t withFieldValue(const FuseField &field, std::uint8_t byte, unsigned value)
{
    // Clears the field's bits, then spreads value's low bits into the mask positions; bits beyond
    // the field's width are ignored. Mask 0x3c, byte 0xff and value 10 give 0xc3 | 0x28 = 0xeb.
    unsigned result = byte & ~unsigned(field.mask);
    int in = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (field.mask & (1u << bit)) {
            if (value & (1u << in))
                result |= 1u << bit;
            ++in;
        }
    }
    return std::uint8_t(result);
}

int fieldWidth(const FuseField &field)
{
    // The number of bits in the mask, such as 4 for 0x3c.
    return std::popcount(unsigned(field.mask));
}

} // namespace FuseTable
