// Session files on disk: every property-list kind through a read and write, binary input, and
// files that must be refused without harm.
#include "model/plistfile.h"
#include "model/sessionsettings.h"

#include "binaryplist.h"
#include "openwatch.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// TEST_DATA_DIR is a preprocessor string naming the folder that holds the fixture files; every
// fixture path below is built from it.
const QString dataDir = QStringLiteral(TEST_DATA_DIR);

// Gives an empty array when the file cannot be opened, so an unreadable file fails the comparison
// with any non-empty expected content rather than failing here.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Succeeds only when the file opens and every byte is written; a short write counts as a failure.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds the time in UTC so that the date values compare the same whatever the machine's time zone
// is.
QDateTime utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// The fixture's values as they must read, kind included.
QVariantMap allTypesExpected()
{
    // Integers are qint64, except the value above the signed range, which must come back as
    // quint64. That value is 2^64 − 1, the largest unsigned 64-bit number. The empty string is a
    // null QString, and the empty list and maps must keep their kinds too.
    return {
            {QStringLiteral("programmer"), QStringLiteral("Arduino Leonardo")},
            {QStringLiteral("AVR Serial Port"), QStringLiteral("ttyACM0")},
            {QStringLiteral("Terminal Baud Rate"), qint64(115200)},
            {QStringLiteral("Terminal Send CRLF"), false},
            {QStringLiteral("Dode Position"), QStringLiteral("40 60 800 600")},
            {QStringLiteral("Unknown Array"),
             QVariantList{QStringLiteral("one"), qint64(2), true, QVariantList()}},
            {QStringLiteral("Unknown Data"), QByteArray("\x00\x01\x02\xff", 4)},
            {QStringLiteral("Unknown Date"), utc(2011, 3, 4, 5, 6, 7)},
            {QStringLiteral("Unknown Dict"),
             QVariantMap{{QStringLiteral("nested"), QVariantMap{{QStringLiteral("deep"), -0.5}}},
                         {QStringLiteral("empty"), QVariantMap()}}},
            {QStringLiteral("Unknown Empty String"), QString()},
            {QStringLiteral("Unknown False"), false},
            {QStringLiteral("Unknown Integer"), qint64(-42)},
            {QStringLiteral("Unknown Large Integer"), quint64(18446744073709551615ULL)},
            {QStringLiteral("Unknown Real"), 3.25},
            {QStringLiteral("Unknown String"), QStringLiteral("Grüße <&> \"quoted\"")},
            {QStringLiteral("Unknown True"), true},
    };
}

// Compares kinds as well as values: QVariant equality would let qint64(1) equal true.
void expectSameKinds(const QVariant &actual, const QVariant &expected, const QString &where)
{
    // The kind is checked first with ASSERT, so a mismatch ends this call before values of
    // different kinds are compared.
    ASSERT_EQ(actual.metaType(), expected.metaType()) << where.toStdString();
    // Lists and maps recurse element by element, so kinds nested at any depth are checked. The
    // where text grows into a path such as "fixture/Unknown Array[3]" to locate the failure.
    if (expected.metaType().id() == QMetaType::QVariantList) {
        const QVariantList a = actual.toList();
        const QVariantList e = expected.toList();
        ASSERT_EQ(a.size(), e.size()) << where.toStdString();
        for (qsizetype i = 0; i < a.size(); ++i)
            expectSameKinds(a[i], e[i], where + QStringLiteral("[%1]").arg(i));
    } else if (expected.metaType().id() == QMetaType::QVariantMap) {
        const QVariantMap a = actual.toMap();
        const QVariantMap e = expected.toMap();
        // QVariantMap keeps its keys sorted, so comparing the key lists whole fails on any extra
        // or missing key before the values are visited.
        ASSERT_EQ(a.keys(), e.keys()) << where.toStdString();
        for (auto it = e.cbegin(); it != e.cend(); ++it)
            expectSameKinds(a.value(it.key()), it.value(), where + '/' + it.key());
    } else {
        EXPECT_EQ(actual, expected) << where.toStdString();
    }
}

// Reads the fixture, writes it to a temporary file, reads that back, and checks both reads against
// the same expectations, so a write that changed a kind shows up in the copy's comparison.
TEST(PlistFile, EveryKindSurvivesReadAndWrite)
{
    QString error;
    const std::optional<QVariantMap> read = PlistFile::read(dataDir + "/session-alltypes.flashkit",
                                                            &error);
    ASSERT_TRUE(read) << error.toStdString();
    expectSameKinds(QVariant(*read), QVariant(allTypesExpected()), QStringLiteral("fixture"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("copy.flashkit"));
    ASSERT_TRUE(PlistFile::write(path, *read, &error)) << error.toStdString();
    const std::optional<QVariantMap> again = PlistFile::read(path, &error);
    ASSERT_TRUE(again) << error.toStdString();
    expectSameKinds(QVariant(*again), QVariant(allTypesExpected()), QStringLiteral("copy"));

    // The written file is an XML property list 1.0 with each kind in its own element.
    const QByteArray text = readAll(path);
    // The fragments pin the written form: the version attribute, each integer's exact digits
    // including the unsigned maximum, the real, a UTC date with a Z suffix, the data value, a
    // false value on the line after its key indented by a tab, and markup characters escaped while
    // non-ASCII text is kept as is.
    for (const char *fragment : {"<plist version=\"1.0\">",
                                 "<integer>115200</integer>",
                                 "<integer>-42</integer>",
                                 "<integer>18446744073709551615</integer>",
                                 "<real>3.25</real>",
                                 "<date>2011-03-04T05:06:07Z</date>",
                                 "AAEC/w==",
                                 "<key>Terminal Send CRLF</key>\n\t<false/>",
                                 "Grüße &lt;&amp;&gt;"})
        EXPECT_TRUE(text.contains(fragment)) << fragment;
}

TEST(PlistFile, BinaryPropertyListReads)
{
    // Written by another property-list implementation than the one read with.
    QString error;
    const std::optional<QVariantMap> read = PlistFile::read(dataDir + "/session-binary.bplist",
                                                            &error);
    ASSERT_TRUE(read) << error.toStdString();
    // A keyed-archive UID is read as a one-entry dictionary under "CF$UID". It has the same form
    // that the XML test below reads back from a plain dictionary.
    const QVariantMap expected{
            {QStringLiteral("programmer"), QStringLiteral("USBasp")},
            {QStringLiteral("avrDevice"), QStringLiteral("ATtiny85")},
            {QStringLiteral("Terminal Baud Rate"), qint64(57600)},
            {QStringLiteral("Terminal Send CRLF"), false},
            {QStringLiteral("Unknown Array"), QVariantList{QStringLiteral("a"), qint64(1), 2.5}},
            {QStringLiteral("Unknown Data"), QByteArray("\x00\x01\xfe\xff", 4)},
            {QStringLiteral("Unknown Date"), utc(2020, 2, 29, 12, 30, 45)},
            {QStringLiteral("Unknown Dict"), QVariantMap{{QStringLiteral("inner"), true}}},
            {QStringLiteral("Unknown Negative"), qint64(-7)},
            {QStringLiteral("Unknown Unicode"), QStringLiteral("µC ✓")},
            {QStringLiteral("Unknown UID"), QVariantMap{{QStringLiteral("CF$UID"), qint64(5)}}},
    };
    expectSameKinds(QVariant(*read), QVariant(expected), QStringLiteral("binary"));

    // Saving it gives an XML file that reads back the same.
    const std::optional<QVariantMap> asXml = PlistFile::parse(PlistFile::toXml(*read), &error);
    ASSERT_TRUE(asXml) << error.toStdString();
    expectSameKinds(QVariant(*asXml), QVariant(expected), QStringLiteral("as XML"));
}

// A dictionary {"k": [[[...]]]} with `arrays` nested arrays, as XML.
QByteArray xmlNest(int arrays)
{
    // For arrays = 2 the value of k is "<array><array></array></array>": each array holds the
    // next, and the innermost array is empty.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>"
           + QByteArray("<array>").repeated(arrays) + QByteArray("</array>").repeated(arrays)
           + "</dict></plist>";
}

// Appends the low width bytes of value, most significant first; width 4 with value 3 gives the
// bytes 00 00 00 03.
void appendBigEndian(QByteArray &bytes, quint64 value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((value >> shift) & 0xff));
}

// The same as a binary property list: object 0 the dictionary, 1 the key, 2... the arrays.
QByteArray binaryNest(int arrays)
{
    // The offset of each object is recorded just before it is appended. For arrays = 2 the
    // dictionary sits at offset 8, the key at 17, and the arrays at 19 and 24, and the table
    // starts at 25.
    QByteArray bytes("bplist00");
    QList<quint64> offsets;
    offsets.append(bytes.size());
    bytes.append('\xd1');
    appendBigEndian(bytes, 1, 4);
    appendBigEndian(bytes, 2, 4);
    offsets.append(bytes.size());
    bytes.append("\x51k", 2);
    // Each array except the last holds one reference, to object i + 3, because objects 0 and 1 are
    // the dictionary and the key; the last array holds none.
    for (int i = 0; i < arrays; ++i) {
        offsets.append(bytes.size());
        if (i + 1 < arrays) {
            bytes.append('\xa1');
            appendBigEndian(bytes, quint64(i) + 3, 4);
        } else {
            bytes.append('\xa0');
        }
    }
    const quint64 table = bytes.size();
    for (const quint64 offset : offsets)
        appendBigEndian(bytes, offset, 4);
    // Six zero bytes pad the trailer. Then come the two widths and three 8-byte fields: the object
    // count (arrays + 2), the top object 0 and the table's offset.
    bytes.append(QByteArray(6, '\0'));
    bytes.append('\x04'); // offset width
    bytes.append('\x04'); // reference width
    appendBigEndian(bytes, offsets.size(), 8);
    appendBigEndian(bytes, 0, 8);
    appendBigEndian(bytes, table, 8);
    return bytes;
}

// Follows first elements down while the value is a list, counting one level per list; an empty
// list ends the walk. For [[ ]] the depth is 2, matching the arrays count that xmlNest and
// binaryNest were given.
int arrayDepth(const QVariant &value)
{
    int depth = 0;
    QVariant current = value;
    while (current.metaType().id() == QMetaType::QVariantList) {
        ++depth;
        const QVariantList list = current.toList();
        if (list.isEmpty())
            break;
        current = list.first();
    }
    return depth;
}

TEST(PlistFile, NestingUpToTheLimitReadsAndBeyondIsRefused)
{
    // The root dictionary is one level; maxNesting - 1 arrays inside it reach the limit.
    for (const auto &make :
         {std::function<QByteArray(int)>(xmlNest), std::function<QByteArray(int)>(binaryNest)}) {
        QString error;
        const std::optional<QVariantMap> atLimit = PlistFile::parse(make(PlistFile::maxNesting - 1),
                                                                    &error);
        ASSERT_TRUE(atLimit) << error.toStdString();
        // The value under k must keep every level, not just parse, so the depth is checked against
        // the array count.
        EXPECT_EQ(arrayDepth(atLimit->value(QStringLiteral("k"))), PlistFile::maxNesting - 1);

        // Exactly one level past the limit, and also 20000 levels, must each be refused with an
        // error that mentions nesting, for both the XML and the binary form.
        for (const int arrays : {PlistFile::maxNesting, 20000}) {
            error.clear();
            EXPECT_FALSE(PlistFile::parse(make(arrays), &error)) << arrays;
            EXPECT_TRUE(error.contains(QStringLiteral("nested"))) << error.toStdString();
        }
    }
}

TEST(PlistFile, BinaryExpansionBombAndLoopAreRefused)
{
    // 209 bytes of arrays that each refer twice to the next: 2^40 values once expanded.
    QString error;
    EXPECT_FALSE(PlistFile::read(dataDir + "/expansion-bomb.bplist", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("values"))) << error.toStdString();

    // A dictionary whose value is the dictionary itself.
    QByteArray loop("bplist00");
    loop.append("\xd1\x01\x00", 3); // object 0 at offset 8: {object 1: object 0}
    loop.append("\x51k", 2);        // object 1 at offset 11
    loop.append("\x08\x0b", 2);     // offset table at 13
    loop.append(QByteArray(6, '\0'));
    // The widths are one byte each, matching the single-byte references in object 0; then come 2
    // objects, top object 0, and the offset table at 13.
    loop.append("\x01\x01", 2);
    appendBigEndian(loop, 2, 8);
    appendBigEndian(loop, 0, 8);
    appendBigEndian(loop, 13, 8);
    error.clear();
    EXPECT_FALSE(PlistFile::parse(loop, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("loop"))) << error.toStdString();
}

// make builds the input only when the test runs, so fixture files are read inside the test and not
// while the parameter list is being built.
struct BadData
{
    const char *name;
    std::function<QByteArray()> make;
    const char *reason; // a word the error must hold
};

class RefusedData : public ::testing::TestWithParam<BadData>
{};

TEST_P(RefusedData, GivesAnErrorAndNoDictionary)
{
    QString error;
    EXPECT_FALSE(PlistFile::parse(GetParam().make(), &error));
    // The word is matched without regard to case, so the word each case gives need not follow the
    // error's capitals.
    EXPECT_TRUE(error.contains(QString::fromUtf8(GetParam().reason), Qt::CaseInsensitive))
            << error.toStdString();
}

QByteArray fixture(const char *name)
{
    return readAll(dataDir + '/' + name);
}

// Each refusal must name its cause: "empty", "XML" for text that is not well-formed, "property
// list" for well-formed XML that is not a valid list, "not a dictionary" for a root of another
// kind, "damaged" for bad binary input, and the size limit for input one byte over maxFileSize.
INSTANTIATE_TEST_SUITE_P(
        Files,
        RefusedData,
        ::testing::Values(
                BadData{"Empty", [] { return QByteArray(); }, "empty"},
                BadData{"PlainText", [] { return QByteArray("hexPath = /tmp/a.hex\n"); }, "XML"},
                BadData{"OtherXml",
                        [] { return QByteArray("<html><body>hi</body></html>"); },
                        "property list"},
                BadData{"RootArray",
                        [] {
                            return QByteArray(
                                    "<plist "
                                    "version=\"1.0\"><array><string>a</string></array></plist>");
                        },
                        "not a dictionary"},
                BadData{"RootString",
                        [] {
                            return QByteArray("<plist version=\"1.0\"><string>a</string></plist>");
                        },
                        "not a dictionary"},
                BadData{"TruncatedXml",
                        [] {
                            // Keeping only the first half of the XML fixture leaves elements
                            // unclosed, so it fails as malformed XML and not as a bad property
                            // list.
                            const QByteArray f = fixture("session-alltypes.flashkit");
                            return f.left(f.size() / 2);
                        },
                        "XML"},
                BadData{"MismatchedTags",
                        [] {
                            return QByteArray(
                                    "<plist "
                                    "version=\"1.0\"><dict><key>a</key><string>x</dict></plist>");
                        },
                        "XML"},
                BadData{"KeyWithoutValue",
                        [] {
                            return QByteArray(
                                    "<plist version=\"1.0\"><dict><key>a</key></dict></plist>");
                        },
                        "property list"},
                BadData{"BadInteger",
                        [] {
                            return QByteArray("<plist "
                                              "version=\"1.0\"><dict><key>a</key><integer><string/"
                                              "></integer></dict></plist>");
                        },
                        "property list"},
                BadData{"TruncatedBinary",
                        [] { return fixture("session-binary.bplist").left(60); },
                        "damaged"},
                BadData{"BinaryHeaderOnly", [] { return QByteArray("bplist00"); }, "damaged"},
                BadData{"BinaryGarbage",
                        [] { return QByteArray("bplist00") + QByteArray(64, '\xff'); },
                        "damaged"},
                BadData{"Oversize",
                        [] { return QByteArray(PlistFile::maxFileSize + 1, ' '); },
                        "2 MiB"}),
        [](const auto &info) { return std::string(info.param.name); });

// Each path must be refused with a reason: a missing file, a folder, a FIFO (opening one for
// reading blocks until a writer appears), a character device whose input never ends, and a regular
// file one byte over the size limit.
TEST(PlistFile, UnreadablePathsGiveAnError)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.flashkit"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath(QStringLiteral("big.flashkit"));
    ASSERT_TRUE(writeAll(big, QByteArray(PlistFile::maxFileSize + 1, ' ')));

    const struct
    {
        QString path;
        const char *reason;
    } cases[] = {
            {dir.filePath(QStringLiteral("missing.flashkit")), "No such file"},
            {dir.path(), "folder"},
            {fifo, "regular file"}, // must not wait for a writer
            {QStringLiteral("/dev/zero"), "regular file"},
            {big, "2 MiB"},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_FALSE(PlistFile::read(c.path, &error)) << c.path.toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
    }
}

TEST(PlistFile, UnreadableFileGivesAnError)
{
    // Root is not stopped by file permission bits, so mode 0 would not block the read and the test
    // could not fail the way it expects.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("locked.flashkit"));
    ASSERT_TRUE(writeAll(path, fixture("session-programmer-only.flashkit")));
    // With mode 0 nobody but root may read the file, so the open fails and the error must carry
    // the system's "Permission denied" text.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    QString error;
    EXPECT_FALSE(PlistFile::read(path, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("Permission denied"))) << error.toStdString();
}

// --- writing -----------------------------------------------------------------------------

const QVariantMap someSettings{{QStringLiteral("programmer"), QStringLiteral("USBasp")},
                               {QStringLiteral("Terminal Bits"), qint64(7)}};

TEST(PlistFile, FailedWriteIntoMissingFolderReportsIt)
{
    // The QTemporaryDir removes its folder when it leaves this scope, leaving a path whose folder
    // no longer exists.
    QString missingFolder;
    {
        QTemporaryDir dir;
        missingFolder = dir.path();
    }
    // The second path treats a regular fixture file as a folder. Both writes must fail, say why,
    // and leave no file behind.
    for (const QString &path : {missingFolder + QStringLiteral("/s.flashkit"),
                                dataDir + QStringLiteral("/session-binary.bplist/s.flashkit")}) {
        QString error;
        EXPECT_FALSE(PlistFile::write(path, someSettings, &error)) << path.toStdString();
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(QFile::exists(path));
    }
}

// Writes over an existing session file while `arrange` makes the write fail, and checks that the
// old file and the folder are exactly as they were.
void expectFailedWriteKeepsOldFile(
        const std::function<bool(const QString &, const QVariantMap &, QString *)> &attempt,
        const QVariantMap &dictionary,
        const char *reason)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.flashkit"));
    const QByteArray old = fixture("session-alltypes.flashkit");
    ASSERT_TRUE(writeAll(path, old));

    QString error;
    EXPECT_FALSE(attempt(path, dictionary, &error));
    EXPECT_TRUE(error.contains(QString::fromUtf8(reason))) << error.toStdString();
    EXPECT_EQ(readAll(path), old);
    // Hidden entries are listed too, so any temporary or partial file left beside the session file
    // by the failed write would show up here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("session.flashkit")});
}

// Covers writes that fail part-way (the file size limit) and writes refused before anything is
// written (values with no property-list form); in the second kind the error must name the key
// involved.
TEST(PlistFile, FailedWriteLeavesTheOldFileUntouched)
{
    // The disk runs out part-way: the file size limit makes the write itself fail.
    QVariantMap large = someSettings;
    // The 4096-character value makes the written file certainly larger than the 256-byte limit set
    // below.
    large.insert(QStringLiteral("hexPath"), QString(4096, QLatin1Char('x')));
    expectFailedWriteKeepsOldFile(
            [](const QString &path, const QVariantMap &dictionary, QString *error) {
                // RLIMIT_FSIZE caps files at 256 bytes. Writing past the cap raises SIGXFSZ, whose
                // default action ends the process, so the signal is ignored and the write fails
                // with an error instead. The limit and the handler are restored before returning,
                // so later tests are unaffected.
                struct rlimit saved = {};
                ::getrlimit(RLIMIT_FSIZE, &saved);
                const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
                struct rlimit small = saved;
                small.rlim_cur = 256;
                ::setrlimit(RLIMIT_FSIZE, &small);
                const bool written = PlistFile::write(path, dictionary, error);
                ::setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, oldHandler);
                return written;
            },
            large,
            "could not");

    // A value that has no property-list form stops the write before the file is touched.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("programmer"),
                                               QStringLiteral("USBasp")},
                                              {QStringLiteral("Odd"), QPoint(1, 2)}},
                                  "Odd");
    // A date nested inside a list must be refused too, and the error names the top-level key that
    // holds it.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("When"),
                                               QVariantList{utc(2100, 1, 1, 0, 0, 0)}}},
                                  "When");
    // A default-constructed QDateTime is invalid and has no form to write; the error says that a
    // valid date is needed.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("Never"), QDateTime()}},
                                  "valid date");
    // A key with a character that XML cannot store has no lossless form (a value has one).
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("bad\x1bkey"), true}},
                                  "key");
    // A control character in a key nested one map down is refused as well, and the error names the
    // outer key that holds the map.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("Nested"),
                                               QVariantMap{{QStringLiteral("k\x02"),
                                                            QStringLiteral("v")}}}},
                                  "Nested");
}

// Mode 0555 on the folder forbids creating, removing or renaming entries in it, while the file's
// own permissions stay as they were. The write must fail and leave the old bytes. Mode 0755 is
// restored at the end so that the temporary folder can be removed.
TEST(PlistFile, WriteIntoReadOnlyFolderLeavesTheOldFileUntouched)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root; the file size limit case covers the "
                        "failed write";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.flashkit"));
    const QByteArray old = fixture("session-programmer-only.flashkit");
    ASSERT_TRUE(writeAll(path, old));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    QString error;
    EXPECT_FALSE(PlistFile::write(path, someSettings, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readAll(path), old);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
}

// The read-back dictionary is compared whole, so no key from the larger fixture may survive: a
// write replaces the file rather than merging into it.
TEST(PlistFile, WriteReplacesTheWholeFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.flashkit"));
    ASSERT_TRUE(writeAll(path, fixture("session-alltypes.flashkit")));
    QString error;
    ASSERT_TRUE(PlistFile::write(path, someSettings, &error)) << error.toStdString();
    const std::optional<QVariantMap> read = PlistFile::read(path, &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(*read, someSettings);
}

// --- crafted files --------------------------------------------------------------------------

namespace crafted {

// Gives "(loaded)" when parsing succeeds, so a test that expects an error word shows in its
// failure message that the data was accepted.
QString parseError(const QByteArray &data)
{
    QString error;
    const std::optional<QVariantMap> read = PlistFile::parse(data, &error);
    return read ? QStringLiteral("(loaded)") : error;
}

} // namespace crafted

TEST(PlistFile, KeyHoldingNulIsRefusedAndValueHoldingNulLoads)
{
    using namespace crafted;
    // libplist asserts on a key with a NUL (SIGABRT) when the dictionary is iterated.
    for (const QByteArray &file :
         {binaryWith([](BinaryBuilder &b) {
              // The key is given an explicit length of 3 so that the NUL in the middle is kept;
              // the second file puts a NUL first in a UTF-16 key. Both must be refused with an
              // error that names NUL.
              const quint64 key = b.ascii(QByteArray("a\0b", 3));
              return b.dict({{key, b.boolean(true)}});
          }),
          [] {
              BinaryBuilder b;
              return b.file(b.dict({{b.utf16(QString(QChar(0)) + "x"), b.boolean(true)}}));
          }()}) {
        EXPECT_TRUE(parseError(file).contains(QStringLiteral("NUL")))
                << parseError(file).toStdString();
    }
    // A key with another control character has no form in a saved session file.
    BinaryBuilder control;
    // A key holding another control character must be refused from binary input, naming control
    // characters, because writing could not keep it.
    const QByteArray controlKey = control.file(
            control.dict({{control.ascii("a\x01"), control.boolean(true)}}));
    EXPECT_TRUE(parseError(controlKey).contains(QStringLiteral("control character")));
    // XML cannot even spell it.
    EXPECT_FALSE(PlistFile::parse("<plist version=\"1.0\"><dict><key>a&#0;</key><true/></dict>"
                                  "</plist>"));

    // Values holding a NUL load, in either string form; the UTF-16 form keeps every character
    // through a save (libplist 2.2 itself ends an ASCII-form string at its NUL).
    BinaryBuilder values;
    // One value holds a NUL in ASCII form and the other ends with a NUL in UTF-16 form; the file
    // must still load.
    const QByteArray nulValues = values.file(
            values.dict({{values.ascii("Notes"), values.ascii(QByteArray("a\0b", 3))},
                         {values.ascii("hexPath"), values.utf16(QStringLiteral("c") + QChar(0))}}));
    QString error;
    const std::optional<QVariantMap> read = PlistFile::parse(nulValues, &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(read->value(QStringLiteral("Notes")), QVariant(QStringLiteral("a")));
    EXPECT_EQ(read->value(QStringLiteral("hexPath")), QVariant(QStringLiteral("c") + QChar(0)));
    // The UTF-16 value must survive a conversion to XML and a second parse, and reading it through
    // SessionSettings::overlay must still give the same text with its NUL.
    const std::optional<QVariantMap> again = PlistFile::parse(PlistFile::toXml(*read), &error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(SessionSettings::overlay(&*again).value(QStringLiteral("hexPath")),
              QVariant(QStringLiteral("c") + QChar(0)));
}

// libplist's XML reader ends an internal DTD subset at the first "]>" even inside a comment and
// skips quoted text inside "<?...?>"; either hides from a conforming reader what libplist reads.
// Here that is 290,000 unclosed arrays, which overflow the stack of libplist's recursive free.
TEST(PlistFile, XmlThatLibplistWouldReadDifferentlyIsHarmless)
{
    // The 290,000 "<array>" tags take 2,030,000 bytes. The ASSERT_LE checks that each crafted file
    // still fits within maxFileSize, so any refusal comes from its content and not from the size
    // check.
    const QByteArray deep = "<plist version=\"1.0\">" + QByteArray("<array>").repeated(290000);
    const QByteArray dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!-- ]>" + deep
                           + " --> ]>\n<plist version=\"1.0\"><dict/></plist>\n";
    ASSERT_LE(dtd.size(), PlistFile::maxFileSize);
    // The document with an internal DTD subset must be refused, and the error must name the
    // internal subset.
    EXPECT_TRUE(crafted::parseError(dtd).contains(QStringLiteral("internal subset")))
            << crafted::parseError(dtd).toStdString();

    // In XML a processing instruction ends at the first "?>", even inside quotes. A conforming
    // reader therefore sees the small dictionary and then a comment that holds the deep arrays,
    // and the result must be exactly {"a": "seen"}.
    const QByteArray pi = "<?xml version=\"1.0\"?>\n<?hide '?><plist version=\"1.0\"><dict><key>a"
                          "</key><string>seen</string></dict></plist><!-- '?>"
                          + deep + " -->\n";
    ASSERT_LE(pi.size(), PlistFile::maxFileSize);
    QString error;
    const std::optional<QVariantMap> read = PlistFile::parse(pi, &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(*read, (QVariantMap{{QStringLiteral("a"), QStringLiteral("seen")}}));

    // Text reaches libplist as the conforming reader read it: entities, CDATA, a declared
    // encoding other than UTF-8, and a carriage return given as a reference.
    const QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><dict>"
                              "<key>a&amp;b</key><string>&lt;x&gt; <![CDATA[&lt;]]> \xe9&#13;"
                              "</string></dict></plist>";
    // The Latin-1 byte must decode to é, the character reference must become a carriage return,
    // and the CDATA section must keep "&lt;" as literal text; the key's entity must become "&".
    const std::optional<QVariantMap> text = PlistFile::parse(latin1, &error);
    ASSERT_TRUE(text) << error.toStdString();
    EXPECT_EQ(text->value(QStringLiteral("a&b")), QVariant(QStringLiteral("<x> &lt; é\r")));

    // A dictionary that libplist's XML reader would take for a keyed-archive UID.
    const std::optional<QVariantMap> uid
            = PlistFile::parse("<plist><dict><key>CF$UID</key><integer>5</integer></dict></plist>",
                               &error);
    // The CF$UID dictionary must load as an ordinary dictionary holding an integer.
    ASSERT_TRUE(uid) << error.toStdString();
    EXPECT_EQ(*uid, (QVariantMap{{QStringLiteral("CF$UID"), qint64(5)}}));

    // Empty elements in either spelling (libplist itself refuses "<key/>").
    const std::optional<QVariantMap> empty = PlistFile::parse(
            "<plist><dict><key/><string/><key>i</key><integer></integer></dict></plist>", &error);
    // "<key/>" must give an empty key with an empty string value, and an empty integer element
    // must read as 0.
    ASSERT_TRUE(empty) << error.toStdString();
    EXPECT_EQ(*empty, (QVariantMap{{QString(), QString()}, {QStringLiteral("i"), qint64(0)}}));
}

TEST(PlistFile, LoadCostIsBounded)
{
    using namespace crafted;
    // Shared references: eight arrays of eight references each, six levels deep, are 262,144
    // values once libplist has copied each one per reference.
    const QByteArray shared = binaryWith([](BinaryBuilder &b) {
        quint64 level = b.boolean(true);
        for (int i = 0; i < 6; ++i)
            level = b.array(QList<quint64>(8, level));
        return level;
    });
    EXPECT_LT(shared.size(), 300);
    EXPECT_TRUE(parseError(shared).contains(QStringLiteral("values")))
            << parseError(shared).toStdString();

    // Long arrays and dictionaries (libplist indexes them slowly), binary and XML.
    const qint64 tooMany = PlistFile::maxContainerElements + 1;
    // Each of the three inputs holds one element more than maxContainerElements: a binary array,
    // an XML array, and an XML dictionary with numbered keys. Each must be refused naming
    // elements.
    const QByteArray longArray = binaryWith(
            [&](BinaryBuilder &b) { return b.array(QList<quint64>(tooMany, b.boolean(false))); });
    QByteArray xmlArray = "<plist><dict><key>k</key><array>"
                          + QByteArray("<true/>").repeated(tooMany) + "</array></dict></plist>";
    QByteArray xmlDict = "<plist><dict>";
    for (qint64 i = 0; i < tooMany; ++i)
        xmlDict += "<key>" + QByteArray::number(i) + "</key><true/>";
    xmlDict += "</dict></plist>";
    for (const QByteArray &file : {longArray, xmlArray, xmlDict})
        EXPECT_TRUE(parseError(file).contains(QStringLiteral("elements")))
                << parseError(file).toStdString();

    // Many values in small containers.
    QByteArray xmlMany = "<plist><dict><key>k</key><array>";
    // Each chunk is an array plus 999 values, 1000 values in all. maxObjects / 1000 + 1 chunks
    // push the total past maxObjects while every inner array stays small.
    const QByteArray chunk = "<array>" + QByteArray("<true/>").repeated(999) + "</array>";
    for (int i = 0; i < PlistFile::maxObjects / 1000 + 1; ++i)
        xmlMany += chunk;
    xmlMany += "</array></dict></plist>";
    EXPECT_TRUE(parseError(xmlMany).contains(QStringLiteral("values")))
            << parseError(xmlMany).toStdString();

    // References in XML, which readers resolve slowly.
    const QByteArray references = "<plist><dict><key>k</key><string>"
                                  + QByteArray("&lt;").repeated(PlistFile::maxReferences + 1)
                                  + "</string></dict></plist>";
    // The string holds maxReferences + 1 entity references, one more than reading accepts, and the
    // error must name references.
    EXPECT_TRUE(parseError(references).contains(QStringLiteral("references")))
            << parseError(references).toStdString();

    // One string of 4 KiB referred to 1,000 times: 4 MiB of text once expanded.
    const QByteArray text = binaryWith([](BinaryBuilder &b) {
        return b.array(QList<quint64>(1000, b.ascii(QByteArray(4096, 'x'))));
    });
    // The refusal must name the expanded size in MiB, though the file itself is small.
    EXPECT_TRUE(parseError(text).contains(QStringLiteral("MiB"))) << parseError(text).toStdString();
}

TEST(PlistFile, NothingOpenedIsTooLargeToSaveAndNothingSavedIsRefused)
{
    using namespace crafted;
    // 400 bytes of "&" referred to 4,000 times: 1.6 MB of values, but 8 MB of XML once each
    // "&" is written as "&amp;". Opening it would leave a session that can never be saved.
    const QByteArray amp = binaryWith([](BinaryBuilder &b) {
        return b.array(QList<quint64>(4000, b.ascii(QByteArray(400, '&'))));
    });
    EXPECT_LT(amp.size(), 25000);
    EXPECT_TRUE(parseError(amp).contains(QStringLiteral("saved"))) << parseError(amp).toStdString();
    // A small file whose text would be written with more references than reading accepts.
    const QByteArray angles = binaryWith([](BinaryBuilder &b) {
        return b.ascii(QByteArray(PlistFile::maxReferences + 1, '<'));
    });
    EXPECT_TRUE(parseError(angles).contains(QStringLiteral("saved")))
            << parseError(angles).toStdString();

    // A keyed-archive UID is one object in a binary file but a dictionary of three values in
    // XML: 11,100 of them are fine in binary and too many once saved.
    const QByteArray uids = binaryWith([](BinaryBuilder &b) {
        const quint64 row = b.array(QList<quint64>(3700, b.uid(7)));
        return b.array({row, row, row});
    });
    EXPECT_TRUE(parseError(uids).contains(QStringLiteral("values")))
            << parseError(uids).toStdString();

    // The writer refuses what the reader would refuse, and leaves the old file alone.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("List"),
                                               QVariantList(PlistFile::maxContainerElements + 1,
                                                            true)}},
                                  "elements");
    // A string of maxFileSize characters fills the size limit on its own, so its XML form with the
    // surrounding tags cannot fit. As with the list above, the write is refused, the error names
    // the limit, and the old file stays.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("hexPath"),
                                               QString(PlistFile::maxFileSize, QLatin1Char('a'))}},
                                  "MiB");
}

TEST(PlistFile, TextXmlCannotCarryIsSavedWithoutLoss)
{
    // A value that the window does not show, and one that it does, each with control
    // characters (and a NUL, which libplist would cut the text at).
    const QString notes = QStringLiteral("line\x01two") + QChar(0) + QStringLiteral("\x1b[0m");
    // hexPath is a value the window shows and Notes one it does not; both kinds must keep their
    // control characters through a save, and lock checks carriage returns.
    const QString hexPath = QStringLiteral("/tmp/\x02.hex");
    const QString crlf = QStringLiteral("a\r\nb\rc");
    const QVariantMap settings{{QStringLiteral("Notes"), notes},
                               {QStringLiteral("hexPath"), hexPath},
                               {QStringLiteral("lock"), crlf},
                               {QStringLiteral("Nested"), QVariantList{notes}}};
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.flashkit"));
    QString error;
    ASSERT_TRUE(PlistFile::write(path, settings, &error)) << error.toStdString();
    const std::optional<QVariantMap> read = PlistFile::read(path, &error);
    ASSERT_TRUE(read) << error.toStdString();
    // Kept as data holding the UTF-8: every byte survives, and other readers accept the file.
    EXPECT_EQ(read->value(QStringLiteral("Notes")), QVariant(notes.toUtf8()));
    EXPECT_EQ(read->value(QStringLiteral("Nested")), QVariant(QVariantList{notes.toUtf8()}));
    // A carriage return is written as a reference, so that XML readers do not turn it into a
    // line feed.
    EXPECT_EQ(read->value(QStringLiteral("lock")), QVariant(crlf));
    // Each carriage return appears in the file as "&#13;", while the line feed stays literal.
    EXPECT_TRUE(readAll(path).contains("a&#13;\nb&#13;c"));
}

TEST(PlistFile, DeviceOrFifoIsRefusedWithoutBeingOpened)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.flashkit"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A pseudo-terminal gives a character device that the test can create without privileges.
    // grantpt and unlockpt make its slave path usable, and the scope guard closes the master on
    // every exit, including a failed ASSERT.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    const auto closeMaster = qScopeGuard([master] { ::close(master); });
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const QString terminal = QString::fromLocal8Bit(::ptsname(master));
    const QString link = dir.filePath(QStringLiteral("link.flashkit"));
    ASSERT_TRUE(QFile::link(terminal, link));

    // Each case watches the path that would really be opened (the terminal, for the symlink), and
    // read must refuse it without opening it. The symlink must be refused as a device, so the
    // check follows the link to its target.
    const struct
    {
        QString path;
        QString watched;
        const char *reason;
    } cases[] = {
            {fifo, fifo, "not name a regular file"},
            {terminal, terminal, "device"},
            {link, terminal, "device"},
            {QStringLiteral("/dev/null"), QStringLiteral("/dev/null"), "device"},
    };
    for (const auto &c : cases) {
        OpenWatch watch(c.watched);
        ASSERT_TRUE(watch.ok()) << c.watched.toStdString();
        QString error;
        EXPECT_FALSE(PlistFile::read(c.path, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
        EXPECT_FALSE(watch.opened()) << c.path.toStdString();
    }
}

TEST(PlistFile, MalformedXmlNamesTheLine)
{
    QString error;
    EXPECT_FALSE(PlistFile::parse("<plist>\n<dict>\n<key>a</key>\n<strin>b</string>\n</dict>\n"
                                  "</plist>",
                                  &error));
    EXPECT_TRUE(error.contains(QStringLiteral("line 4"))) << error.toStdString();
}

} // namespace
