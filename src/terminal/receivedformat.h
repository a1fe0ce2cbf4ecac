#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

// Turns received bytes into the text the terminal shows: as text (UTF-8 kept across chunks; CR LF,
// CR and LF each end a line; a line reaching maxLineLength is broken) or as hex rows (offset, up to
// 16 bytes as hex pairs, the same bytes as ASCII), optionally with the time the bytes were read
// at the start of each line (hex: of each row that follows a pause). Keeps its place between
// calls, so chunks can be given as they come.
class ReceivedFormat
{
public:
    static constexpr int maxLineLength = 4096;
    static constexpr int hexRowBytes = 16;

    void setHex(bool on) { m_hex = on; }
    bool hex() const { return m_hex; }
    void setTimestamps(bool on) { m_timestamps = on; }
    bool timestamps() const { return m_timestamps; }

    // Starts a new stream: no partial character, line or row, offset 0.
    void reset();

    // Appends the text of bytes, read at readTime (milliseconds since the epoch, local time
    // shown), to out. In hex mode the bytes are only collected: endBurst() writes them.
    void add(QByteArrayView bytes, qint64 readTime, QString &out);
    // The bytes of a burst have all arrived (the line paused): hex rows are written out.
    void endBurst(QString &out);
    // Whether the hex mode holds bytes not yet written.
    qsizetype pendingBytes() const { return m_pending.size(); }

    // "[12:34:56.789] "
    static QString stamp(qint64 readTime);

private:
    void addText(QByteArrayView bytes, qint64 readTime, QString &out);

    bool m_hex = false;
    bool m_timestamps = false;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    bool m_afterCarriageReturn = false;
    bool m_atLineStart = true;
    int m_lineLength = 0;
    QByteArray m_pending; // hex: bytes of the current burst
    qint64 m_pendingTime = 0;
    qint64 m_offset = 0; // hex: offset of the next row
};
