// The generated fuse table against avr-libc's headers and the datasheets (hand-picked parts), the
// field arithmetic, and the guard against fuse values that lock a chip away.
#include "model/catalogues.h"
#include "tool/fuseguard.h"
#include "tool/fusetable.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

// One hand-picked part as the generated table must describe it. Each byte in defaults must exist,
// and together they fix how many fuse bytes the part has. used names only the bytes whose usedMask
// is compared.
struct ExpectedPart
{
    const char *id;
    const char *name;
    std::array<std::uint8_t, 3> signature;
    std::vector<std::pair<FuseMemory, std::uint8_t>> defaults;
    // Fields with their masks, by byte.
    std::vector<std::tuple<FuseMemory, const char *, std::uint8_t>> fields;
    std::vector<std::pair<FuseMemory, std::uint8_t>> used;
};

// Lets gtest print just the part id when a case fails, rather than a dump of the struct's bytes.
void PrintTo(const ExpectedPart &part, std::ostream *out)
{
    *out << part.id;
}

class FuseTableParts : public ::testing::TestWithParam<ExpectedPart>
{};

TEST_P(FuseTableParts, MatchesTheHeaders)
{
    const ExpectedPart &expected = GetParam();
    // byId is the lookup that may stop the test, because the later checks dereference the entry it
    // returns.
    const PartFuses *part = FuseTable::byId(QString::fromLatin1(expected.id));
    ASSERT_NE(part, nullptr);
    // Both the exact name and its upper-case form must lead to the very same entry, so byName
    // matches names regardless of case.
    EXPECT_EQ(FuseTable::byName(QString::fromLatin1(expected.name)), part);
    EXPECT_EQ(FuseTable::byName(QString::fromLatin1(expected.name).toUpper()), part);
    EXPECT_STREQ(part->name, expected.name);
    EXPECT_EQ(part->signature, expected.signature);
    EXPECT_TRUE(part->hasLock);
    // Comparing counts makes an extra fuse byte in the table fail, even though the loop below only
    // visits the expected bytes.
    ASSERT_EQ(part->bytes().size(), expected.defaults.size());
    for (const auto &[memory, value] : expected.defaults) {
        const FuseByte *byte = part->byte(memory);
        ASSERT_NE(byte, nullptr) << FuseTable::memoryName(memory).toStdString();
        EXPECT_EQ(byte->factoryDefault, value) << FuseTable::memoryName(memory).toStdString();
    }
    for (const auto &[memory, name, mask] : expected.fields) {
        // part->byte(memory) is used without its own check; in every case, each field's byte is
        // also one of the defaults the loop above asserted.
        const FuseField *field = part->byte(memory)->field(QString::fromLatin1(name));
        ASSERT_NE(field, nullptr) << name;
        EXPECT_EQ(field->mask, mask) << name;
        // Every checked field must carry a description, not an empty text.
        EXPECT_NE(QString::fromLatin1(field->description), QString()) << name;
    }
    // For the ATmega328P the extended byte's expected 0x07 matches its one listed field, BODLEVEL,
    // while its low and high bytes count all eight bits as used.
    for (const auto &[memory, mask] : expected.used)
        EXPECT_EQ(part->byte(memory)->usedMask(), mask)
                << FuseTable::memoryName(memory).toStdString();
}

using M = FuseMemory;
// Fuse bits read 0 when programmed, so the defaults encode settings. The ATmega2560's high byte
// 0x99 (1001 1001) has SPIEN (0x20) and JTAGEN (0x40) programmed and OCDEN (0x80) not. The name
// generator makes each id, such as m328p, the case's name.
INSTANTIATE_TEST_SUITE_P(
        HandPicked,
        FuseTableParts,
        ::testing::Values(ExpectedPart{"m328p",
                                       "ATmega328P",
                                       {0x1e, 0x95, 0x0f},
                                       {{M::Lfuse, 0x62}, {M::Hfuse, 0xd9}, {M::Efuse, 0xff}},
                                       {{M::Lfuse, "CKSEL", 0x0f},
                                        {M::Lfuse, "SUT", 0x30},
                                        {M::Lfuse, "CKOUT", 0x40},
                                        {M::Lfuse, "CKDIV8", 0x80},
                                        {M::Hfuse, "BOOTRST", 0x01},
                                        {M::Hfuse, "BOOTSZ", 0x06},
                                        {M::Hfuse, "SPIEN", 0x20},
                                        {M::Hfuse, "DWEN", 0x40},
                                        {M::Hfuse, "RSTDISBL", 0x80},
                                        {M::Efuse, "BODLEVEL", 0x07}},
                                       {{M::Lfuse, 0xff}, {M::Hfuse, 0xff}, {M::Efuse, 0x07}}},
                          ExpectedPart{"t85",
                                       "ATtiny85",
                                       {0x1e, 0x93, 0x0b},
                                       {{M::Lfuse, 0x62}, {M::Hfuse, 0xdf}, {M::Efuse, 0xff}},
                                       {{M::Lfuse, "CKSEL", 0x0f},
                                        {M::Hfuse, "BODLEVEL", 0x07},
                                        {M::Hfuse, "SPIEN", 0x20},
                                        {M::Hfuse, "RSTDISBL", 0x80},
                                        {M::Efuse, "SELFPRGEN", 0x01}},
                                       {{M::Efuse, 0x01}}},
                          ExpectedPart{"m2560",
                                       "ATmega2560",
                                       {0x1e, 0x98, 0x01},
                                       {{M::Lfuse, 0x62}, {M::Hfuse, 0x99}, {M::Efuse, 0xff}},
                                       {{M::Hfuse, "OCDEN", 0x80},
                                        {M::Hfuse, "JTAGEN", 0x40},
                                        {M::Hfuse, "SPIEN", 0x20},
                                        {M::Hfuse, "BOOTSZ", 0x06},
                                        {M::Efuse, "BODLEVEL", 0x07}},
                                       {{M::Efuse, 0x07}}}),
        [](const auto &info) { return std::string(info.param.id); });

TEST(FuseTable, UnknownPartsAndEveryEntryIsUsable)
{
    // "M328P" finds nothing because ids are matched as written, unlike names. x128a1 is an id the
    // table has no entry for.
    for (const char *missing : {"", "nonsense", "M328P", "x128a1"})
        EXPECT_EQ(FuseTable::byId(QString::fromLatin1(missing)), nullptr) << missing;
    // An empty name must find no entry.
    EXPECT_EQ(FuseTable::byName(u""), nullptr);
    // One entry per part id, each with at least one byte whose fields do not overlap.
    QSet<QString> ids;
    for (const PartFuses &part : FuseTable::parts()) {
        // Each avrdudeId may appear once; the set holds every id seen so far.
        EXPECT_FALSE(ids.contains(QLatin1String(part.avrdudeId))) << part.avrdudeId;
        ids.insert(QLatin1String(part.avrdudeId));
        EXPECT_GE(part.byteCount, 1) << part.avrdudeId;
        for (const FuseByte &byte : part.bytes()) {
            // seen gathers the masks of the fields visited so far. A field sharing any bit with an
            // earlier field of the same byte fails, for example masks 0x06 and then 0x04.
            std::uint8_t seen = 0;
            for (const FuseField &field : byte.fields) {
                EXPECT_EQ(seen & field.mask, 0) << part.avrdudeId << " " << field.name;
                seen |= field.mask;
            }
        }
    }
    // The classic parts of the session's part menu are covered.
    for (const char *title : {"ATmega328P", "ATmega168", "ATtiny13", "ATtiny85", "ATmega32U4"})
        EXPECT_NE(FuseTable::byName(QString::fromLatin1(title)), nullptr) << title;
}

TEST(FuseTable, FieldValuesRoundTrip)
{
    // The mask 0xa4 spreads a three-bit field over non-adjacent bits, so packing and unpacking
    // must close the gaps.
    const FuseField split{"X", "", 0b1010'0100}; // bits 2, 5 and 7
    struct Row
    {
        std::uint8_t byte;
        unsigned value;
    };
    // fieldValue packs the masked bits from the lowest up. 0x20 sets only bit 5, the field's
    // second bit, giving 2; 0x80 gives 4; 0xff sets all three bits, giving 7.
    for (const Row row : {Row{0x00, 0}, Row{0x04, 1}, Row{0x20, 2}, Row{0x80, 4}, Row{0xff, 7}}) {
        EXPECT_EQ(FuseTable::fieldValue(split, row.byte), row.value) << int(row.byte);
        // Starting from ~mask (0x5b), writing a value must set just the field bits that value
        // names. Writing 2 gives 0x5b | 0x20 = 0x7b: the byte fieldValue reads 2 from, plus the
        // outside bits.
        EXPECT_EQ(FuseTable::withFieldValue(split, std::uint8_t(~split.mask), row.value),
                  std::uint8_t(~split.mask) | row.byte)
                << int(row.byte);
    }
    // The width counts the mask's set bits, not the span from bit 2 to bit 7.
    EXPECT_EQ(FuseTable::fieldWidth(split), 3);
    // Bits outside the field are kept.
    EXPECT_EQ(FuseTable::withFieldValue(split, 0x5b, 0), 0x5b & ~split.mask);
}

// values maps the session's fuse keys to the hex texts a user types. kinds lists the findings
// expected, in the order check reports them.
struct GuardCase
{
    const char *name;
    const char *part;
    QVariantMap values;
    std::vector<FuseGuard::Finding::Kind> kinds;
};

// Names the failing case by its name in gtest's output.
void PrintTo(const GuardCase &c, std::ostream *out)
{
    *out << c.name;
}

class FuseGuardCases : public ::testing::TestWithParam<GuardCase>
{};

TEST_P(FuseGuardCases, FindsWhatIsDangerous)
{
    const GuardCase &c = GetParam();
    const FuseGuard::Check check = FuseGuard::check(QString::fromLatin1(c.part), c.values);
    std::vector<FuseGuard::Finding::Kind> kinds;
    for (const FuseGuard::Finding &finding : check.findings) {
        kinds.push_back(finding.kind);
        // Every finding must come with a text to show.
        EXPECT_FALSE(finding.text.isEmpty());
    }
    EXPECT_EQ(kinds, c.kinds);
    // A refusal is expected exactly when a finding says a byte or bits do not exist on the part.
    // Any other finding only needs the user's confirmation, and no finding needs neither.
    const bool refused = std::any_of(c.kinds.begin(), c.kinds.end(), [](auto kind) {
        return kind == FuseGuard::Finding::Kind::NoSuchByte
               || kind == FuseGuard::Finding::Kind::NoSuchBits;
    });
    EXPECT_EQ(check.refused(), refused);
    EXPECT_EQ(check.refusal().has_value(), refused);
    EXPECT_EQ(check.needsConfirmation(), !refused && !c.kinds.empty());
}

using K = FuseGuard::Finding::Kind;
// hFuse 3f is 0011 1111: RSTDISBL (bit 7) and DWEN (bit 6) are programmed and SPIEN (bit 5) is
// not, giving all three findings. lFuse ff sets CKSEL to 1111 against the default 0010, a clock
// change. eFuse 05 programs bits outside BODLEVEL's 0x07. Texts may carry 0x and upper case. Empty
// or non-hex texts, a part without data and no part all yield no finding.
INSTANTIATE_TEST_SUITE_P(
        Values,
        FuseGuardCases,
        ::testing::Values(
                GuardCase{"Defaults",
                          "m328p",
                          {{"lFuse", "62"}, {"hFuse", "d9"}, {"eFuse", "ff"}},
                          {}},
                GuardCase{"ArduinoUnoValues",
                          "m328p",
                          {{"lFuse", "ff"}, {"hFuse", "de"}, {"eFuse", "fd"}},
                          {K::ClockSourceChanged}},
                GuardCase{"SameClockOtherBits", "m328p", {{"lFuse", "e2"}, {"hFuse", "0xD1"}}, {}},
                GuardCase{"SpienUnprogrammed",
                          "m328p",
                          {{"hFuse", "f9"}},
                          {K::SerialProgrammingDisabled}},
                GuardCase{"ResetDisabled", "m328p", {{"hFuse", "59"}}, {K::ResetDisabled}},
                GuardCase{"DebugWire", "m328p", {{"hFuse", "99"}}, {K::DebugWireEnabled}},
                GuardCase{"AllThree",
                          "m328p",
                          {{"hFuse", "3f"}},
                          {K::SerialProgrammingDisabled, K::ResetDisabled, K::DebugWireEnabled}},
                GuardCase{"UnusedEfuseBitsProgrammed", "m328p", {{"eFuse", "05"}}, {K::NoSuchBits}},
                GuardCase{"NoSuchByte", "t13", {{"eFuse", "ff"}}, {K::NoSuchByte}},
                GuardCase{"SingleFuseByteOnTiny85", "t85", {{"fuse", "ff"}}, {K::NoSuchByte}},
                GuardCase{"Tiny85ResetPinAsIo", "t85", {{"hFuse", "5f"}}, {K::ResetDisabled}},
                GuardCase{"Tiny85SelfProgramming", "t85", {{"eFuse", "fe"}}, {}},
                GuardCase{"Mega2560JtagOff", "m2560", {{"hFuse", "d9"}}, {}},
                GuardCase{"EmptyAndBadTextsAreLeftAlone",
                          "m328p",
                          {{"hFuse", ""}, {"lFuse", "zz"}},
                          {}},
                GuardCase{"PartWithoutData", "x128a1", {{"hFuse", "00"}}, {}},
                GuardCase{"NoPart", "", {{"hFuse", "00"}}, {}}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(FuseGuard, ClockComparedWithTheChipWhenKnown)
{
    // lFuse ff alone, with no chip values given, is compared with the factory default and so needs
    // confirmation.
    const QVariantMap crystal{{"lFuse", "ff"}};
    EXPECT_TRUE(FuseGuard::check(QStringLiteral("m328p"), crystal).needsConfirmation());
    // The chip already runs from the crystal: keeping it is no change.
    EXPECT_TRUE(FuseGuard::check(QStringLiteral("m328p"), crystal, {{FuseMemory::Lfuse, 0xef}})
                        .findings.empty());
    // The chip runs from the crystal; going back to the internal oscillator is a change.
    const FuseGuard::Check back = FuseGuard::check(QStringLiteral("m328p"),
                                                   {{"lFuse", "62"}},
                                                   {{FuseMemory::Lfuse, 0xff}});
    // Going from the chip's 0xff to 0x62 changes CKSEL alone: one finding, whose text gives both
    // settings as four binary digits.
    ASSERT_EQ(back.findings.size(), 1u);
    EXPECT_TRUE(back.findings[0].text.contains(QStringLiteral("from 1111 (the chip's current "
                                                              "setting) to 0010")))
            << back.findings[0].text.toStdString();
}

TEST(FuseGuard, RefusalNamesTheFieldAndTheMendedValue)
{
    // eFuse 05 programs bits outside BODLEVEL's mask 0x07. The refusal proposes those bits set to
    // 1: 0x05 | 0xf8 = 0xfd.
    const FuseGuard::Check check = FuseGuard::check(QStringLiteral("m328p"), {{"eFuse", "05"}});
    // refusal() is an empty optional unless the check refuses.
    const std::optional<Refusal> refusal = check.refusal();
    ASSERT_TRUE(refusal);
    // field is the session key whose value the user must mend.
    EXPECT_EQ(refusal->field, QStringLiteral("eFuse"));
    EXPECT_TRUE(refusal->informative.contains(QStringLiteral("0xfd instead of 0x05")))
            << refusal->informative.toStdString();
}

TEST(FuseGuard, ConsequenceNamesTheRecovery)
{
    // hFuse 59 (0101 1001) programs RSTDISBL, and consequences() must say how the chip can then be
    // recovered.
    const FuseGuard::Check check = FuseGuard::check(QStringLiteral("m328p"), {{"hFuse", "59"}});
    EXPECT_TRUE(check.consequences().contains(
            QStringLiteral("the chip will no longer answer an ISP programmer; only high-voltage "
                           "programming recovers it")))
            << check.consequences().toStdString();
}

TEST(FuseGuard, BatchConfirmationMustNameTheValues)
{
    // A clock change and a disabled reset in one batch need a single confirmation.
    const FuseGuard::Check check = FuseGuard::check(QStringLiteral("m328p"),
                                                    {{"lFuse", "ff"}, {"hFuse", "59"}});
    ASSERT_TRUE(check.needsConfirmation());
    // The text to type lists each given byte as key=value, with lFuse before hFuse.
    EXPECT_EQ(check.confirmationText(), QStringLiteral("lFuse=ff hFuse=59"));
    struct Row
    {
        const char *text;
        bool confirms;
    };
    // confirms accepts the same pairs in any order, letter case and spacing. A missing pair, a
    // different value, an extra pair, a plain yes or no text at all each fail.
    for (const Row row : {Row{"lFuse=ff hFuse=59", true},
                          Row{" hfuse=59   LFUSE=FF ", true},
                          Row{"lFuse=ff", false},
                          Row{"lFuse=ff hFuse=5f", false},
                          Row{"lFuse=ff hFuse=59 eFuse=fd", false},
                          Row{"yes", false},
                          Row{"", false}})
        EXPECT_EQ(FuseGuard::confirms(QString::fromLatin1(row.text), check), row.confirms)
                << row.text;
    // Nothing to confirm is never "confirmed" by an empty text.
    EXPECT_FALSE(FuseGuard::confirms(QString(), FuseGuard::check(QStringLiteral("m328p"), {})));
}

} // namespace
