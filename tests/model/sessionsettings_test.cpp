// The session dictionary: defaults, the overlay of a session file, tolerant readers, frames and
// the hex digit table.
#include "model/plistfile.h"
#include "model/sessionsettings.h"

#include <gtest/gtest.h>

#include <limits>

#include <QDateTime>
#include <QTemporaryDir>

namespace {

// TEST_DATA_DIR is supplied by the build as a string literal, and the fixture session files are
// read relative to it.
const QString dataDir = QStringLiteral(TEST_DATA_DIR);

// The seventeen keys are compared first by value and then by exact metaType. Both window frame
// keys are absent, so they appear only once a file or a window stores them.
TEST(SessionSettings, DefaultsHoldTheSeventeenKeysWithTheirKinds)
{
    const QVariantMap d = SessionSettings::defaults();
    EXPECT_EQ(d.size(), 17);
    EXPECT_FALSE(d.contains(SessionKeys::windowFrame));
    EXPECT_FALSE(d.contains(SessionKeys::terminalWindowFrame));

    // The numbers are written as qint64 because the metaType loop below would reject a plain int
    // even where QVariant equality accepts it.
    const QVariantMap expected{
            {SessionKeys::hexPath, QString()},
            {SessionKeys::eepromPath, QString()},
            {SessionKeys::downloadFolder, QStringLiteral("~")},
            {SessionKeys::avrDevice, QStringLiteral("ATmega328P")},
            {SessionKeys::programmer, QStringLiteral("Arduino UNO")},
            {SessionKeys::avrSerialPort, QString()},
            {SessionKeys::fuse, QString()},
            {SessionKeys::eFuse, QString()},
            {SessionKeys::hFuse, QString()},
            {SessionKeys::lFuse, QString()},
            {SessionKeys::lock, QString()},
            {SessionKeys::terminalSerialPort, QString()},
            {SessionKeys::terminalBaudRate, qint64(9600)},
            {SessionKeys::terminalBits, qint64(8)},
            {SessionKeys::terminalStopBits, qint64(1)},
            {SessionKeys::terminalParity, qint64(0)},
            {SessionKeys::terminalSendCrlf, true},
    };
    EXPECT_EQ(d, expected);
    // Equality of QVariant compares numbers across kinds; the kinds themselves matter for what
    // is written to the file.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(d.value(it.key()).metaType(), it.value().metaType()) << it.key().toStdString();
}

// With no file at all, the overlay adds nothing to the defaults.
TEST(SessionSettings, OverlayWithoutFileIsTheDefaults)
{
    EXPECT_EQ(SessionSettings::overlay(nullptr), SessionSettings::defaults());
}

TEST(SessionSettings, FileHoldingOnlyProgrammerChangesOnlyThatKey)
{
    QString error;
    const std::optional<QVariantMap> file
            = PlistFile::read(dataDir + "/session-programmer-only.flashkit", &error);
    ASSERT_TRUE(file) << error.toStdString();
    // overlay takes a pointer to the read map. Passing nullptr instead means no file, as the
    // previous test shows.
    const QVariantMap dictionary = SessionSettings::overlay(&*file);

    QVariantMap expected = SessionSettings::defaults();
    // The fixture holds only the programmer key, so exactly one default is replaced and every
    // other key keeps its default value.
    expected.insert(SessionKeys::programmer, QStringLiteral("Atmel AVR ISP mkII"));
    EXPECT_EQ(dictionary, expected);
}

TEST(SessionSettings, FileValuesEqualToDefaultsCompareEqual)
{
    // A saved untitled session read back must count as unchanged: integers from the file are
    // qint64 like the defaults, the boolean is a boolean.
    QString error;
    const QVariantMap defaults = SessionSettings::defaults();
    // The round trip passes through XML text in memory, with no file on disk: toXml writes the
    // defaults and parse reads them back.
    const std::optional<QVariantMap> file = PlistFile::parse(PlistFile::toXml(defaults), &error);
    ASSERT_TRUE(file) << error.toStdString();
    EXPECT_EQ(*file, defaults);
    EXPECT_EQ(SessionSettings::overlay(&*file), defaults);
    // Value equality alone would also pass for a 32-bit int read back, so these type ids pin the
    // integers to LongLong and the flag to Bool.
    EXPECT_EQ(file->value(SessionKeys::terminalBaudRate).metaType().id(), QMetaType::LongLong);
    EXPECT_EQ(file->value(SessionKeys::terminalSendCrlf).metaType().id(), QMetaType::Bool);
}

TEST(SessionSettings, OverlayKeepsUnknownKeysAndFramesAsTheyAre)
{
    const QVariantMap file{
            {QStringLiteral("Someone Else's Key"), QVariantList{1, QStringLiteral("x")}},
            {SessionKeys::windowFrame, QStringLiteral("1 2 3 4")},
            {SessionKeys::terminalBits, qint64(7)},
    };
    const QVariantMap dictionary = SessionSettings::overlay(&file);
    // The count works out as 17 defaults, plus the unknown key, plus windowFrame, giving 19.
    // terminalBits is already a default, so its 7 replaces 8 without adding a key.
    EXPECT_EQ(dictionary.size(), 19);
    EXPECT_EQ(dictionary.value(QStringLiteral("Someone Else's Key")),
              QVariant(QVariantList{1, QStringLiteral("x")}));
    EXPECT_EQ(dictionary.value(SessionKeys::windowFrame), QStringLiteral("1 2 3 4"));
    EXPECT_EQ(dictionary.value(SessionKeys::terminalBits), qint64(7));
}

TEST(SessionSettings, TextSavedAsDataReadsBackAsText)
{
    // A session file keeps text with control characters as data holding its UTF-8 (XML cannot
    // carry them); the keys that hold text read it back, other keys keep the data as it is.
    const QString path = QStringLiteral("/tmp/a\x02.hex");
    // hexPath and windowFrame are keys that hold text, so both come back as QString. Notes is not
    // a known key, so its bytes stay data.
    const QVariantMap file{{SessionKeys::hexPath, path.toUtf8()},
                           {SessionKeys::windowFrame, QByteArray("1 2 3 4")},
                           {SessionKeys::fuse, QByteArray("\xff\xfe")}, // not UTF-8: left alone
                           {QStringLiteral("Notes"), QByteArray("a\x01")}};
    const QVariantMap dictionary = SessionSettings::overlay(&file);
    EXPECT_EQ(dictionary.value(SessionKeys::hexPath), QVariant(path));
    EXPECT_EQ(dictionary.value(SessionKeys::windowFrame), QVariant(QStringLiteral("1 2 3 4")));
    EXPECT_EQ(dictionary.value(SessionKeys::fuse), QVariant(QByteArray("\xff\xfe")));
    EXPECT_EQ(dictionary.value(QStringLiteral("Notes")), QVariant(QByteArray("a\x01")));

    // Through a real file: what the window shows comes back as text after a save.
    QVariantMap edited = SessionSettings::defaults();
    // Whatever form the writer gives this value in the file, the overlay of the read map must
    // equal the edited map, so the lock comes back as a QString.
    edited.insert(SessionKeys::lock, QStringLiteral("\x1b0F"));
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("s.flashkit"));
    QString error;
    ASSERT_TRUE(PlistFile::write(saved, edited, &error)) << error.toStdString();
    const std::optional<QVariantMap> read = PlistFile::read(saved, &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(SessionSettings::overlay(&*read), edited);
}

// Each value is run through all four readers at once. When asInteger is nullopt, the integer
// reader must refuse the value.
struct ReaderCase
{
    const char *name;
    QVariant value;
    QString asString; // with fallback "fallback"
    std::optional<qint64> asInteger;
    bool asBool; // with fallback true
    // The text of a key that holds a number, where it differs from asString.
    std::optional<QString> asNumberText = std::nullopt;
};

// The fixture is empty and exists only so the reader cases can be parameterized.
class TolerantReaders : public ::testing::TestWithParam<ReaderCase>
{};

TEST_P(TolerantReaders, WrongKindsGiveTheFallback)
{
    const ReaderCase &c = GetParam();
    const QString key = QStringLiteral("key");
    QVariantMap dictionary;
    // An invalid QVariant is not inserted, so the Missing case tests an absent key, not a stored
    // empty value.
    if (c.value.isValid())
        dictionary.insert(key, c.value);
    EXPECT_EQ(SessionSettings::stringValue(dictionary, key, QStringLiteral("fallback")),
              c.asString);
    EXPECT_EQ(SessionSettings::integerValue(dictionary, key), c.asInteger);
    EXPECT_EQ(SessionSettings::boolValue(dictionary, key, true), c.asBool);
    // When asNumberText is unset, the number reader must give the same text as stringValue:
    // strings pass through unchanged, while numeric kinds such as qint64(9600) render as "9600".
    EXPECT_EQ(SessionSettings::numberText(dictionary, key, QStringLiteral("fallback")),
              c.asNumberText.value_or(c.asString));
}

// This is the expected string result that most cases below copy, and it must match the fallback
// passed to the readers in the test body.
const QString fallback = QStringLiteral("fallback");

// " -3 " reads as -3, so surrounding blanks are tolerated, but "9600 baud" gives no integer.
// quint64 max and 1e19 both exceed the qint64 maximum of about 9.22e18, so both give nullopt.
// 9600.0 gives 9600, while 8.5 is refused for its fraction. Zero of any numeric kind, "0", "no",
// "False" and false all read as false. Test names come from the name field, so each name must be
// unique and valid for gtest.
INSTANTIATE_TEST_SUITE_P(
        Values,
        TolerantReaders,
        ::testing::Values(
                ReaderCase{"Missing", QVariant(), fallback, std::nullopt, true},
                ReaderCase{"String",
                           QStringLiteral("/tmp/a.hex"),
                           QStringLiteral("/tmp/a.hex"),
                           std::nullopt,
                           true},
                ReaderCase{"EmptyString", QString(), QString(), std::nullopt, true},
                ReaderCase{"NumericString",
                           QStringLiteral("9600"),
                           QStringLiteral("9600"),
                           qint64(9600),
                           true},
                ReaderCase{"SpacedNegativeString",
                           QStringLiteral(" -3 "),
                           QStringLiteral(" -3 "),
                           qint64(-3),
                           true},
                ReaderCase{"YesString",
                           QStringLiteral("YES"),
                           QStringLiteral("YES"),
                           std::nullopt,
                           true},
                ReaderCase{"NoString",
                           QStringLiteral("no"),
                           QStringLiteral("no"),
                           std::nullopt,
                           false},
                ReaderCase{"FalseString",
                           QStringLiteral("False"),
                           QStringLiteral("False"),
                           std::nullopt,
                           false},
                ReaderCase{"ZeroString",
                           QStringLiteral("0"),
                           QStringLiteral("0"),
                           qint64(0),
                           false},
                ReaderCase{"NumberWithUnitString",
                           QStringLiteral("9600 baud"),
                           QStringLiteral("9600 baud"),
                           std::nullopt,
                           true},
                ReaderCase{"Integer",
                           qint64(9600),
                           fallback,
                           qint64(9600),
                           true,
                           QStringLiteral("9600")},
                ReaderCase{
                        "IntegerZero", qint64(0), fallback, qint64(0), false, QStringLiteral("0")},
                ReaderCase{"NegativeInteger",
                           qint64(-3),
                           fallback,
                           qint64(-3),
                           true,
                           QStringLiteral("-3")},
                ReaderCase{"PlainInt", 96, fallback, qint64(96), true, QStringLiteral("96")},
                ReaderCase{"HugeUnsigned",
                           quint64(18446744073709551615ULL),
                           fallback,
                           std::nullopt,
                           true},
                ReaderCase{"BooleanFalse", false, fallback, std::nullopt, false},
                ReaderCase{"Real", 9600.0, fallback, qint64(9600), true, QStringLiteral("9600")},
                ReaderCase{"RealZero", 0.0, fallback, qint64(0), false, QStringLiteral("0")},
                ReaderCase{"RealWithFraction", 8.5, fallback, std::nullopt, true},
                ReaderCase{"RealTooLarge", 1e19, fallback, std::nullopt, true},
                ReaderCase{"RealNotANumber",
                           std::numeric_limits<double>::quiet_NaN(),
                           fallback,
                           std::nullopt,
                           true},
                ReaderCase{"Data", QByteArray("abc"), fallback, std::nullopt, true},
                ReaderCase{"Date",
                           QDateTime::fromSecsSinceEpoch(0, Qt::UTC),
                           fallback,
                           std::nullopt,
                           true},
                ReaderCase{"Array",
                           QVariantList{QStringLiteral("a")},
                           fallback,
                           std::nullopt,
                           true},
                ReaderCase{"Dictionary",
                           QVariantMap{{QStringLiteral("a"), 1}},
                           fallback,
                           std::nullopt,
                           true}),
        [](const auto &info) { return std::string(info.param.name); });

TEST(SessionSettings, WrongKindsFromAFileNeverCrashAndFallBack)
{
    // Every value here has a kind its key does not expect, yet parse must still succeed, because
    // the readers, not the parser, decide what to ignore.
    const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>hexPath</key><integer>5</integer>
<key>Terminal Baud Rate</key><string>fast</string>
<key>Terminal Send CRLF</key><string>yes</string>
<key>Terminal Bits</key><real>8.5</real>
<key>Dode Position</key><array/>
</dict></plist>)";
    QString error;
    const std::optional<QVariantMap> file = PlistFile::parse(xml, &error);
    ASSERT_TRUE(file) << error.toStdString();
    const QVariantMap d = SessionSettings::overlay(&*file);
    EXPECT_EQ(SessionSettings::stringValue(d, SessionKeys::hexPath), QString());
    // "fast" is not a whole number, so the baud rate yields no integer.
    EXPECT_EQ(SessionSettings::integerValue(d, SessionKeys::terminalBaudRate), std::nullopt);
    EXPECT_TRUE(SessionSettings::boolValue(d, SessionKeys::terminalSendCrlf, false))
            << "the word yes reads as true";
    // The real 8.5 is refused for its fraction, as in the RealWithFraction reader case.
    EXPECT_EQ(SessionSettings::integerValue(d, SessionKeys::terminalBits), std::nullopt);
    // windowFrame is in neither this file nor the defaults, so no frame can come from it.
    EXPECT_EQ(SessionSettings::frameFromString(
                      SessionSettings::stringValue(d, SessionKeys::windowFrame)),
              std::nullopt);
    // The wrong values stay in the dictionary as they were: nothing is lost by reading.
    EXPECT_EQ(d.value(SessionKeys::hexPath), qint64(5));
}

// A frame is four blank-separated integers in x, y, width, height order. A negative x must survive
// the round trip, and extra blanks at either end or between numbers are accepted.
TEST(SessionSettings, FrameStringRoundTrip)
{
    const QRect frame(-1280, 24, 800, 600);
    EXPECT_EQ(SessionSettings::frameToString(frame), QStringLiteral("-1280 24 800 600"));
    EXPECT_EQ(SessionSettings::frameFromString(SessionSettings::frameToString(frame)), frame);
    EXPECT_EQ(SessionSettings::frameFromString(QStringLiteral("  10   20 30 40 ")),
              QRect(10, 20, 30, 40));
}

class BadFrame : public ::testing::TestWithParam<const char *>
{};

TEST_P(BadFrame, GivesNothing)
{
    EXPECT_EQ(SessionSettings::frameFromString(QString::fromUtf8(GetParam())), std::nullopt);
}

// The refused forms are: the wrong count of numbers, letters or a trailing unit, a fraction, zero
// width, negative height, a coordinate beyond int, and an x plus width past the int maximum, as
// 2147483000 + 1000 exceeds 2147483647. The braces form is another notation that is not accepted.
INSTANTIATE_TEST_SUITE_P(Strings,
                         BadFrame,
                         ::testing::Values("",
                                           "10 20 30",
                                           "10 20 30 40 50",
                                           "a b c d",
                                           "10 20 30 4x",
                                           "10.5 20 30 40",
                                           "10 20 0 40",
                                           "10 20 30 -40",
                                           "99999999999 0 10 10",
                                           "2147483000 0 1000 10",
                                           "{{10, 20}, {30, 40}}"));

TEST(HexTable, DigitsAndEverythingElse)
{
    const HexTable &table = hexTable();
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    // Both cases of a letter map to the same value, so 'a' and 'A' each give 10.
    for (std::size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(table[static_cast<unsigned char>(digits[i])], values[i]) << digits[i];
    // The string is built with an explicit length of 10 so that its embedded NUL is kept. Its
    // characters sit just outside the digit ranges, such as '/' and ':' around '0' to '9', and '@'
    // and 'G' around 'A' to 'F'.
    for (const unsigned char c : std::string("/:@G`gx \0\xff", 10))
        EXPECT_EQ(table[c], 0) << int(c);
    // Nothing beyond the 22 digit characters holds a value: 0+..+9 + 2 * (10+..+15).
    int sum = 0;
    // Iterating the table visits every slot, so the total covers all characters, not only those
    // tried above.
    for (const int value : table)
        sum += value;
    EXPECT_EQ(sum, 45 + 2 * 75);
}

} // namespace
