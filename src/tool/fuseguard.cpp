/*
 * Checks the fuse bytes a session would write against the part's table entry. check() finds the
 * part by avrdude id, parses each fuse key of the dictionary, and passes each byte the part has to
 * checkByte. checkByte first refuses bits that no field names, and otherwise adds one finding per
 * dangerous field setting. The Check methods then read the resulting list: refusal() uses the
 * first refusing finding, consequences() lists them all, confirmationText() lists each distinct
 * key=value once, and confirms() compares a user's text with that list as a set.
 */
#include "fuseguard.h"

#include "model/sessionsettings.h"
#include "tool/arguments.h"

#include <QSet>
#include <QStringList>

namespace FuseGuard {

namespace {

// Shared tail of the SPIEN and reset-pin messages; each message puts its own cause before it.
const QString noIsp = QStringLiteral("the chip will no longer answer an ISP programmer; only "
                                     "high-voltage programming recovers it");

// A field is programmed when all its bits read 0: mask 0x20 and value 0xdf give 0, so the field is
// programmed.
bool programmed(const FuseField &field, std::uint8_t value)
{
    return (value & field.mask) == 0;
}

// Returns the first of names that the byte has, so one check covers parts that spell a field
// differently; nullptr when the byte has none of them.
const FuseField *anyField(const FuseByte &byte, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (const FuseField *field = byte.field(QLatin1String(name)))
            return field;
    return nullptr;
}

QString byteText(std::uint8_t value)
{
    return QString::asprintf("0x%02x", unsigned(value));
}

// Binary digits padded to the field's width: a 4-bit field holding 2 gives 0010.
QString bitsText(const FuseField &field, unsigned value)
{
    return QString::number(value, 2).rightJustified(FuseTable::fieldWidth(field), u'0');
}

void checkByte(const PartFuses &part,
               const FuseByte &byte,
               std::uint8_t value,
               const CurrentValues &current,
               std::vector<Finding> &findings)
{
    const QString where = FuseTable::displayName(byte.memory);
    // A bit no field names reads back as 1 on the chip; a 0 there is not what the user meant.
    const std::uint8_t unused = std::uint8_t(~byte.usedMask());
    // Skipped for a byte with no fields, whose unused mask would be 0xff. Example: fields covering
    // 0x7f leave 0x80 unused; value 0x7f fails, and the text suggests 0xff.
    if (!byte.fields.empty() && (value & unused) != unused) {
        const std::uint8_t mended = value | unused;
        findings.push_back(
                {Finding::Kind::NoSuchBits,
                 byte.memory,
                 value,
                 QStringLiteral("The %1 %2 has no bits %3 (write them as 1: %4 instead of %5).")
                         .arg(QLatin1String(part.name),
                              where,
                              byteText(unused),
                              byteText(mended),
                              byteText(value))});
        // A byte with missing bits is refused as a whole, so none of the danger checks below run
        // for it.
        return;
    }
    // SPIEN is dangerous when unprogrammed, the opposite sense of the fields checked after it.
    if (const FuseField *spien = byte.field(u"SPIEN"); spien && !programmed(*spien, value)) {
        findings.push_back({Finding::Kind::SerialProgrammingDisabled,
                            byte.memory,
                            value,
                            QStringLiteral("SPIEN unprogrammed disables serial programming: ")
                                    + noIsp + u'.'});
    }
    if (const FuseField *reset = anyField(byte, {"RSTDISBL", "RSTDSBL"});
        reset && programmed(*reset, value)) {
        findings.push_back({Finding::Kind::ResetDisabled,
                            byte.memory,
                            value,
                            QStringLiteral("%1 programmed turns the reset pin into an I/O pin: ")
                                            .arg(QLatin1String(reset->name))
                                    + noIsp + u'.'});
    }
    if (const FuseField *dwen = byte.field(u"DWEN"); dwen && programmed(*dwen, value)) {
        findings.push_back(
                {Finding::Kind::DebugWireEnabled,
                 byte.memory,
                 value,
                 QStringLiteral("DWEN programmed enables debugWIRE on the reset pin: the chip "
                                "will no longer answer an ISP programmer until a debugWIRE "
                                "tool turns debugWIRE off again.")});
    }
    if (const FuseField *clock = anyField(byte, {"CKSEL", "SUT_CKSEL", "CKSEL_SUT"})) {
        const auto known = current.find(byte.memory);
        const bool isCurrent = known != current.end();
        // The reference is the value last read from the chip when the caller knows it, else the
        // factory default; the message says which one was used.
        const std::uint8_t reference = isCurrent ? known->second : byte.factoryDefault;
        const unsigned from = FuseTable::fieldValue(*clock, reference);
        const unsigned to = FuseTable::fieldValue(*clock, value);
        // Only the clock field's bits are compared, so a change in other bits of the byte raises
        // nothing here.
        if (from != to) {
            findings.push_back(
                    {Finding::Kind::ClockSourceChanged,
                     byte.memory,
                     value,
                     QStringLiteral("%1 changes the clock source from %2 (%3) to %4: if that "
                                    "clock is not fitted, the chip stops and answers no "
                                    "programmer until the clock is supplied.")
                             .arg(QLatin1String(clock->name),
                                  bitsText(*clock, from),
                                  isCurrent ? QStringLiteral("the chip's current setting")
                                            : QStringLiteral("the factory setting"),
                                  bitsText(*clock, to))});
        }
    }
}

} // namespace

bool Check::refused() const
{
    for (const Finding &finding : findings)
        if (finding.refuses())
            return true;
    return false;
}

bool Check::needsConfirmation() const
{
    // A refusal takes precedence: warnings are not asked about once any byte is refused.
    return !refused() && !findings.empty();
}

std::optional<Refusal> Check::refusal() const
{
    for (const Finding &finding : findings) {
        if (!finding.refuses())
            continue;
        return Refusal{QStringLiteral("Invalid %1 value.")
                               .arg(FuseTable::displayName(finding.memory)),
                       finding.text + QStringLiteral(" Nothing was written to the chip."),
                       FuseTable::sessionKey(finding.memory)};
    }
    return std::nullopt;
}

QString Check::consequences() const
{
    QStringList lines;
    // One line per finding, so a byte with several dangerous fields appears on several lines.
    for (const Finding &finding : findings)
        lines << FuseTable::displayName(finding.memory) + QStringLiteral(" ")
                         + byteText(finding.value) + QStringLiteral(": ") + finding.text;
    return lines.join(u'\n');
}

QString Check::confirmationText() const
{
    QStringList items;
    for (const Finding &finding : findings) {
        // The value is written as two lowercase hex digits without 0x, after the session key and
        // '=': 0x5F gives 5f.
        const QString item = FuseTable::sessionKey(finding.memory) + u'='
                             + QString::asprintf("%02x", unsigned(finding.value));
        // Several findings on one byte would repeat its item; each item is kept only once.
        if (!items.contains(item))
            items << item;
    }
    return items.join(u' ');
}

Check check(const QString &partId, const QVariantMap &dictionary, const CurrentValues &current)
{
    Check result;
    const PartFuses *part = FuseTable::byId(partId);
    // An unknown part yields an empty Check: no findings and no part name, so nothing is refused.
    if (!part)
        return result;
    result.partName = QLatin1String(part->name);
    for (FuseMemory memory : FuseTable::allMemories) {
        const QString text = SessionSettings::stringValue(dictionary,
                                                          FuseTable::sessionKey(memory));
        // An empty key means that byte is not written; a text that does not parse gives no
        // finding.
        if (text.isEmpty())
            continue;
        const std::optional<std::uint8_t> value = Arguments::parseByte(text);
        if (!value)
            continue;
        const FuseByte *byte = part->byte(memory);
        if (!byte) {
            result.findings.push_back(
                    {Finding::Kind::NoSuchByte,
                     memory,
                     *value,
                     QStringLiteral("The %1 has no %2; clear that field.")
                             .arg(QLatin1String(part->name), FuseTable::displayName(memory))});
            continue;
        }
        checkByte(*part, *byte, *value, current, result.findings);
    }
    return result;
}

bool confirms(const QString &confirmation, const Check &check)
{
    // Case, spacing, order and repeats in the user's text do not matter: "HFUSE=5F  lfuse=e0"
    // confirms "lfuse=e0 hfuse=5f".
    const QStringList given = confirmation.simplified().toLower().split(u' ', Qt::SkipEmptyParts);
    const QStringList wanted = check.confirmationText().toLower().split(u' ', Qt::SkipEmptyParts);
    // An empty confirmation text confirms nothing, so a check without findings never counts as
    // confirmed.
    return !wanted.isEmpty()
           && QSet<QString>(given.begin(), given.end())
                      == QSet<QString>(wanted.begin(), wanted.end());
}

} // namespace FuseGuard
