/*
 * Turns avrdude configuration text into programmer and part descriptions, and answers lookups on
 * them. statements() strips '#' comments and joins assignments that span lines, so each later step
 * sees one logical statement per entry. parseProgrammers and parseParts walk those statements with
 * one open block, plus an open memory block for parts. The open block is committed when the next
 * head, a lone ";" or the end of the text arrives. Values are split by values(), and numbers are
 * read by number(), where a "0x" prefix means hex.
 */
#include "tooldescriptions.h"

#include <QRegularExpression>

namespace {

// Filled in as the only vendor id of a USB programmer that gives product ids but no vendor id.
constexpr quint16 atmelVendorId = 0x03eb;

// The text without its comment: a '#' outside a quoted string starts one.
QString withoutComment(const QString &line)
{
    // Each '"' flips this, so in desc = "a # b"; the '#' stays part of the string and only a '#'
    // outside quotes cuts the line.
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == u'"')
            quoted = !quoted;
        else if (c == u'#' && !quoted)
            return line.left(i);
    }
    return line;
}

// The configuration's statements: "key = value;" joined across lines, block heads
// ("programmer", "part parent \".x\"", "memory \"flash\"") and block ends (";" alone).
QStringList statements(const QByteArray &text)
{
    QStringList result;
    QString pending;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = withoutComment(QString::fromUtf8(raw)).trimmed();
        // Blank and comment-only lines are dropped entirely, so they neither appear as statements
        // nor end a pending assignment.
        if (line.isEmpty())
            continue;
        // Continues a multi-line assignment, joined by single spaces until a line ends in ';'. For
        // example, id = "a", followed by "b"; becomes id = "a", "b";. A statement still pending
        // when the text ends is not added.
        if (!pending.isEmpty()) {
            pending += u' ' + line;
            if (line.endsWith(u';')) {
                result.append(pending);
                pending.clear();
            }
            continue;
        }
        // An assignment without its ';' opens a pending statement. Lines without '=' (block heads,
        // a lone ";") and complete one-line assignments are taken as they are.
        if (line.contains(u'=') && !line.endsWith(u';')) {
            pending = line;
            continue;
        }
        result.append(line);
    }
    return result;
}

// "\"a\", \"b\"" → {"a", "b"}; "0x2110, 0x2140" → {"0x2110", "0x2140"}.
QStringList values(const QString &text)
{
    QStringList result;
    // A quoted item is taken without its quotes, commas inside it included; otherwise an item is a
    // run of characters that are neither commas nor blanks.
    static const QRegularExpression item(QStringLiteral(R"re("([^"]*)"|([^,\s]+))re"));
    QRegularExpressionMatchIterator it = item.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result.append(match.hasCaptured(1) ? match.captured(1) : match.captured(2));
    }
    return result;
}

// Unlike the catalogue's own number(), which returns -1, a failed read gives nullopt, so callers
// can tell "none" from a negative value. Base 0 reads "0x1E" as 30.
std::optional<qint64> number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 0);
    return ok ? std::optional(value) : std::nullopt;
}

// "PM_TPI | PM_ISP" → {"TPI", "ISP"}.
QStringList modes(const QString &text)
{
    QStringList result;
    for (const QString &flag : text.split(u'|')) {
        const QString name = flag.trimmed();
        if (name.startsWith(QLatin1StringView("PM_")))
            result.append(name.mid(3));
    }
    return result;
}

struct Statement
{
    QString key;
    QString value; // without the final ';'
};

// The lazy value and the \s* before ';' leave no trailing blanks: "size = 0x8000 ;" gives key
// "size", value "0x8000". Lines that are not a single word, '=', and a final ';' give nullopt.
std::optional<Statement> assignment(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^(\w+)\s*=\s*(.*?)\s*;$)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return Statement{match.captured(1), match.captured(2)};
}

// avrdude 7 does not say which programmers take a bit clock; these drivers are bootloaders or
// bit-banging adapters that ignore "-B" (avrdude 8 says so of each of them).
bool driverIgnoresBitClock(const QString &type)
{
    // Consulted only for a programmer block with no extra_features line; when that line is
    // present, it decides alone.
    static const QStringList ignoring{QStringLiteral("arduino"),
                                      QStringLiteral("avr910"),
                                      QStringLiteral("butterfly"),
                                      QStringLiteral("butterfly_mk"),
                                      QStringLiteral("wiring"),
                                      QStringLiteral("urclock"),
                                      QStringLiteral("xbee"),
                                      QStringLiteral("flip1"),
                                      QStringLiteral("flip2"),
                                      QStringLiteral("micronucleus"),
                                      QStringLiteral("teensy"),
                                      QStringLiteral("serialupdi"),
                                      QStringLiteral("serbb"),
                                      QStringLiteral("buspirate_bb"),
                                      QStringLiteral("dryrun")};
    return ignoring.contains(type);
}

QList<quint16> usbIds(const QString &text)
{
    QList<quint16> ids;
    // Items that do not parse or fall outside 0..0xffff are skipped rather than truncated to 16
    // bits.
    for (const QString &value : values(text))
        if (const std::optional<qint64> id = number(value); id && *id >= 0 && *id <= 0xffff)
            ids.append(quint16(*id));
    return ids;
}

} // namespace

const MemoryDescription *PartDescription::memory(const QString &nameOrAlias) const
{
    // Returns the first memory whose own name or one of whose aliases matches exactly, case
    // included.
    for (const MemoryDescription &m : memories)
        if (m.name == nameOrAlias || m.aliases.contains(nameOrAlias))
            return &m;
    return nullptr;
}

QList<const MemoryDescription *> PartDescription::fuses() const
{
    // Matches "fuse", "lfuse", "hfuse", "efuse" and "fuse0", "fuse1" and so on; "lock" and other
    // memories are left out.
    static const QRegularExpression fuseName(QStringLiteral(R"(^(?:[lhe]?fuse|fuse\d+)$)"));
    QList<const MemoryDescription *> result;
    for (const MemoryDescription &m : memories)
        if (fuseName.match(m.name).hasMatch())
            result.append(&m);
    return result;
}

namespace ToolDescriptions {

QList<ProgrammerDescription> parseProgrammers(const QByteArray &text)
{
    QList<ProgrammerDescription> result;
    std::optional<ProgrammerDescription> current;
    bool featuresGiven = false;
    // Commits the open programmer only if it has at least one id, then clears it, so a second call
    // with nothing open does nothing.
    const auto finish = [&] {
        if (current && !current->ids.isEmpty()) {
            if (!featuresGiven)
                current->adjustableBitClock = !driverIgnoresBitClock(current->type);
            // avrdude 7 leaves out the vendor id where it is Atmel's, which its drivers assume.
            if (current->connection == ProgrammerConnection::Usb && current->usbVendorIds.isEmpty()
                && !current->usbProductIds.isEmpty())
                current->usbVendorIds = {atmelVendorId};
            result.append(*current);
        }
        current.reset();
    };
    for (const QString &line : statements(text)) {
        // The character after "programmer" must be a blank or the end, so a longer word that
        // merely starts with it does not open a block.
        if (line.startsWith(QLatin1StringView("programmer"))
            && (line.size() == 10 || line.at(10).isSpace())) {
            finish();
            current.emplace();
            featuresGiven = false;
            continue;
        }
        // Statements before the first head, or after a block's ";", belong to no programmer and
        // are ignored.
        if (!current)
            continue;
        if (line == QLatin1StringView(";")) {
            finish();
            continue;
        }
        const std::optional<Statement> statement = assignment(line);
        if (!statement)
            continue;
        const QString &key = statement->key;
        const QString &value = statement->value;
        // A key that appears twice keeps its last value. value(0) gives an empty string when the
        // line held no item.
        if (key == QLatin1StringView("id"))
            current->ids = values(value);
        else if (key == QLatin1StringView("desc"))
            current->description = values(value).value(0);
        else if (key == QLatin1StringView("type"))
            current->type = values(value).value(0);
        else if (key == QLatin1StringView("prog_modes"))
            current->modes = modes(value);
        else if (key == QLatin1StringView("connection_type"))
            current->connection = value == QLatin1StringView("usb")
                                          ? ProgrammerConnection::Usb
                                          : (value == QLatin1StringView("serial")
                                                     ? ProgrammerConnection::Serial
                                                     : ProgrammerConnection::Other);
        else if (key == QLatin1StringView("usbvid"))
            current->usbVendorIds = usbIds(value);
        else if (key == QLatin1StringView("usbpid"))
            current->usbProductIds = usbIds(value);
        else if (key == QLatin1StringView("extra_features")) {
            featuresGiven = true;
            current->adjustableBitClock = value.contains(QLatin1StringView("HAS_BITCLOCK_ADJ"));
        }
    }
    // Commits a last block that was never closed by ";".
    finish();
    return result;
}

QList<PartDescription> parseParts(const QByteArray &text)
{
    QList<PartDescription> result;
    std::optional<PartDescription> current;
    std::optional<MemoryDescription> memory;
    // Non-empty only while the open memory block is an alias block.
    QString aliasOf; // the memory the open memory block names another name for
    static const QRegularExpression memoryHead(QStringLiteral(R"re(^memory\s+"([^"]+)"$)re"));
    static const QRegularExpression aliasLine(QStringLiteral(R"re(^alias\s+"([^"]+)"\s*;$)re"));

    const auto finishMemory = [&] {
        if (!current || !memory)
            return;
        // An alias block adds its name to the aliases of every earlier memory with the aliased
        // name in the same part, and is not kept as a memory itself. With no such memory, it
        // leaves no trace.
        if (!aliasOf.isEmpty()) {
            for (MemoryDescription &m : current->memories)
                if (m.name == aliasOf)
                    m.aliases.append(memory->name);
        } else {
            current->memories.append(*memory);
        }
        memory.reset();
        aliasOf.clear();
    };
    const auto finishPart = [&] {
        finishMemory();
        if (current && !current->id.isEmpty())
            result.append(*current);
        current.reset();
    };
    for (const QString &line : statements(text)) {
        // Same head rule as for programmers: "part" alone or followed by a blank, such as part
        // parent ".x".
        if (line.startsWith(QLatin1StringView("part"))
            && (line.size() == 4 || line.at(4).isSpace())) {
            finishPart();
            current.emplace();
            continue;
        }
        if (!current)
            continue;
        // Only a line that is exactly memory "name" opens a memory, and it first commits any
        // memory still open.
        if (const QRegularExpressionMatch head = memoryHead.match(line); head.hasMatch()) {
            finishMemory();
            memory.emplace();
            memory->name = head.captured(1);
            continue;
        }
        // A ";" closes the innermost open block: the memory if one is open, else the part. This is
        // how nested block ends pair up.
        if (line == QLatin1StringView(";")) {
            if (memory)
                finishMemory();
            else
                finishPart();
            continue;
        }
        if (memory) {
            if (const QRegularExpressionMatch alias = aliasLine.match(line); alias.hasMatch()) {
                aliasOf = alias.captured(1);
                continue;
            }
            const std::optional<Statement> statement = assignment(line);
            if (!statement)
                continue;
            // An unreadable size becomes -1. An initval is kept only within 0..0xff, so a larger
            // or unreadable one leaves the previous value.
            if (statement->key == QLatin1StringView("size"))
                memory->size = number(statement->value).value_or(-1);
            else if (statement->key == QLatin1StringView("initval")) {
                const std::optional<qint64> value = number(statement->value);
                if (value && *value >= 0 && *value <= 0xff)
                    memory->initialValue = int(*value);
            }
            continue;
        }
        const std::optional<Statement> statement = assignment(line);
        if (!statement)
            continue;
        const QString &key = statement->key;
        if (key == QLatin1StringView("id"))
            current->id = values(statement->value).value(0);
        else if (key == QLatin1StringView("desc"))
            current->description = values(statement->value).value(0);
        else if (key == QLatin1StringView("prog_modes"))
            current->modes = modes(statement->value);
        else if (key == QLatin1StringView("signature")) {
            QByteArray signature;
            // The bytes are blank-separated: "0x1e 0x95 0x0f" gives three bytes. Any other count
            // of readable bytes leaves the signature empty.
            for (const QString &byte : statement->value.split(u' ', Qt::SkipEmptyParts))
                if (const std::optional<qint64> value = number(byte);
                    value && *value >= 0 && *value <= 0xff)
                    signature.append(char(*value));
            current->signature = signature.size() == 3 ? signature : QByteArray();
        }
    }
    // Commits the memory and part still open at the end of the text.
    finishPart();
    return result;
}

const ProgrammerDescription *programmer(const QList<ProgrammerDescription> &programmers,
                                        const QString &id)
{
    // Returns the first programmer whose id list holds this exact id, case included, or nullptr.
    for (const ProgrammerDescription &description : programmers)
        if (description.ids.contains(id))
            return &description;
    return nullptr;
}

} // namespace ToolDescriptions
