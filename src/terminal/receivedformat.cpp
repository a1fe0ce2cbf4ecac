/*
 * Formats received bytes either as text, decoded and broken into lines as it arrives, or as hex
 * rows written only when a burst ends. In text mode, add writes straight to out. In hex mode it
 * collects the bytes and the time of the burst's first chunk, and endBurst later turns them into
 * rows. The decoder, line state, pending bytes and offset carry across calls, and reset starts
 * them all over while keeping the hex and timestamp settings.
 */
#include "receivedformat.h"

#include <QDateTime>

void ReceivedFormat::reset()
{
    m_decoder.resetState();
    m_afterCarriageReturn = false;
    m_atLineStart = true;
    m_lineLength = 0;
    m_pending.clear();
    m_offset = 0;
}

QString ReceivedFormat::stamp(qint64 readTime)
{
    // Local time is shown: a read 1 h 2 min 3.004 s after local midnight gives "[01:02:03.004] ".
    return QLatin1Char('[')
           + QDateTime::fromMSecsSinceEpoch(readTime).toString(QStringLiteral("HH:mm:ss.zzz"))
           + QLatin1String("] ");
}

void ReceivedFormat::add(QByteArrayView bytes, qint64 readTime, QString &out)
{
    if (!m_hex) {
        addText(bytes, readTime, out);
        return;
    }
    // Only the first chunk of a burst sets the time, so the burst's first row is stamped with when
    // the burst began.
    if (m_pending.isEmpty())
        m_pendingTime = readTime;
    m_pending.append(bytes);
}

void ReceivedFormat::addText(QByteArrayView bytes, qint64 readTime, QString &out)
{
    // The decoder holds back the first bytes of a UTF-8 character split across chunks until the
    // rest arrive.
    const QString decoded = m_decoder.decode(bytes);
    out.reserve(out.size() + decoded.size() + (m_timestamps ? 16 : 0));
    // A stamp is formatted at most once per call, and every line begun in this chunk shares it.
    QString prefix;
    for (const QChar c : decoded) {
        // An LF right after a CR ends no second line, even when the CR closed the previous chunk,
        // because the flag is kept between calls.
        if (c == u'\n' && m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            continue;
        }
        m_afterCarriageReturn = c == u'\r';
        if (m_afterCarriageReturn || c == u'\n') {
            if (m_atLineStart && m_timestamps) // an empty line has its time too
                out += prefix.isEmpty() ? (prefix = stamp(readTime)) : prefix;
            out += QChar(u'\n');
            m_lineLength = 0;
            m_atLineStart = true;
            continue;
        }
        // The text view lays a line out whole on every change: a board that never sends a line
        // end would make each insertion slower than the last until the window froze.
        if (m_lineLength == maxLineLength) {
            // The break goes before the 4097th character, which then starts the new line and gets
            // its own stamp.
            out += QChar(u'\n');
            m_lineLength = 0;
            m_atLineStart = true;
        }
        if (m_atLineStart) {
            if (m_timestamps)
                out += prefix.isEmpty() ? (prefix = stamp(readTime)) : prefix;
            m_atLineStart = false;
        }
        out += c;
        ++m_lineLength;
    }
}

void ReceivedFormat::endBurst(QString &out)
{
    if (m_pending.isEmpty())
        return;
    static constexpr char digits[] = "0123456789abcdef";
    const QString prefix = m_timestamps ? stamp(m_pendingTime) : QString();
    // About 80 characters a row.
    out.reserve(out.size() + (m_pending.size() / hexRowBytes + 1) * (80 + prefix.size()));
    // A hex row starts on a line of its own, after any text shown before the view was switched.
    if (!out.isEmpty() && !out.endsWith(u'\n'))
        out += QChar(u'\n');
    // Each row has the stamp on the first row only (spaces of the same width under it), the low 32
    // bits of the offset as 8 hex digits, 16 hex slots with an extra space after the eighth, and
    // the ASCII between bars. For 20 bytes, the second row holds 4 pairs and 12 blank slots so its
    // ASCII column lines up, and the offset goes 0, 16, 20.
    for (qsizetype start = 0; start < m_pending.size(); start += hexRowBytes) {
        const qsizetype n = std::min<qsizetype>(hexRowBytes, m_pending.size() - start);
        if (start == 0)
            out += prefix;
        else if (m_timestamps)
            out += QString(prefix.size(), QChar(u' '));
        for (int shift = 28; shift >= 0; shift -= 4)
            out += QChar(digits[(m_offset >> shift) & 15]);
        out += QLatin1String("  ");
        for (int i = 0; i < hexRowBytes; ++i) {
            if (i < n) {
                const auto byte = static_cast<unsigned char>(m_pending.at(start + i));
                out += QChar(digits[byte >> 4]);
                out += QChar(digits[byte & 15]);
                out += QChar(u' ');
            } else {
                out += QLatin1String("   ");
            }
            if (i == 7)
                out += QChar(u' ');
        }
        out += QLatin1String(" |");
        // Bytes outside printable ASCII, including every byte of a UTF-8 sequence (negative as a
        // char), show as a dot.
        for (qsizetype i = 0; i < n; ++i) {
            const char byte = m_pending.at(start + i);
            out += byte >= 0x20 && byte < 0x7f ? QChar(byte) : QChar(u'.');
        }
        out += QLatin1String("|\n");
        m_offset += n;
    }
    m_pending.clear();
}
