/*
 * Builds a binary property list in memory: each encoded object is appended to a list, and its
 * index there serves as the reference that arrays and dictionaries store. A container therefore
 * refers to objects added before it, or to ones whose index next() reserved beforehand. file()
 * then writes the header, every object in order, a table of 4-byte offsets and the trailer that
 * names the top object. binaryWith uses this to wrap one value in the dictionary {"k": value}.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// Builds binary property lists object by object; references and offsets are 4 bytes wide.
class BinaryBuilder
{
public:
    static void appendBigEndian(QByteArray &bytes, quint64 value, int width)
    {
        // Writes the low `width` bytes of value, most significant first: value 0x0102 at width 4
        // gives 00 00 01 02.
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            bytes.append(static_cast<char>((value >> shift) & 0xff));
    }
    static QByteArray marker(int type, quint64 count)
    {
        QByteArray bytes;
        // A count from 0 to 14 fits in the marker's low nibble. From 15 on, the nibble is 0xf and
        // the count follows as an 8-byte integer object, so marker(0x5, 20) gives 5F 13 and then
        // eight bytes ending in 14.
        if (count < 15) {
            bytes.append(char((type << 4) | int(count)));
        } else {
            bytes.append(char((type << 4) | 0x0f));
            bytes.append('\x13'); // an 8-byte integer follows
            appendBigEndian(bytes, count, 8);
        }
        return bytes;
    }
    quint64 ascii(const QByteArray &text) { return add(marker(0x5, text.size()) + text); }
    quint64 utf16(const QString &text)
    {
        // The count is in UTF-16 code units, and each unit is written as two big-endian bytes.
        QByteArray bytes = marker(0x6, text.size());
        for (const QChar c : text)
            appendBigEndian(bytes, c.unicode(), 2);
        return add(bytes);
    }
    quint64 uid(quint8 value) { return add(QByteArray("\x80", 1) + char(value)); }
    quint64 boolean(bool value) { return add(QByteArray(1, value ? '\x09' : '\x08')); }
    quint64 array(const QList<quint64> &items)
    {
        QByteArray bytes = marker(0xa, items.size());
        for (const quint64 item : items)
            appendBigEndian(bytes, item, 4);
        return add(bytes);
    }
    quint64 dict(const QList<QPair<quint64, quint64>> &pairs)
    {
        QByteArray bytes = marker(0xd, pairs.size());
        for (const auto &pair : pairs)
            appendBigEndian(bytes, pair.first, 4);
        for (const auto &pair : pairs)
            appendBigEndian(bytes, pair.second, 4);
        return add(bytes);
    }
    // A reference to an object added later, for graphs built top-down.
    quint64 next() const { return quint64(m_objects.size()); }

    QByteArray file(quint64 top) const
    {
        QByteArray bytes("bplist00");
        QList<quint64> offsets;
        for (const QByteArray &object : m_objects) {
            offsets.append(bytes.size());
            bytes.append(object);
        }
        const quint64 table = bytes.size();
        for (const quint64 offset : offsets)
            appendBigEndian(bytes, offset, 4);
        // The trailer holds six zero bytes, offset width 4, reference width 4, then the object
        // count, the top object's reference and the offset table's position, each as 8 bytes.
        bytes.append(QByteArray(6, '\0'));
        bytes.append('\x04');
        bytes.append('\x04');
        appendBigEndian(bytes, offsets.size(), 8);
        appendBigEndian(bytes, top, 8);
        appendBigEndian(bytes, table, 8);
        return bytes;
    }

private:
    quint64 add(const QByteArray &bytes)
    {
        m_objects.append(bytes);
        // The new object's index is the reference callers pass to array(), dict() and file().
        return m_objects.size() - 1;
    }
    QList<QByteArray> m_objects;
};

// {"k": <value>} with the value built by `make`.
inline QByteArray binaryWith(const std::function<quint64(BinaryBuilder &)> &make)
{
    BinaryBuilder b;
    const quint64 key = b.ascii("k");
    const quint64 value = make(b);
    return b.file(b.dict({{key, value}}));
}
