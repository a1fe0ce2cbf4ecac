// Session files on disk: every property-list kind through a read and write, binary input, and
// files that must be refused without harm.
#include "model/plistfile.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QTemporaryDir>

#include <csignal>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString dataDir = QStringLiteral(TEST_DATA_DIR);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QDateTime utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// The fixture's values as they must read, kind included.
QVariantMap allTypesExpected()
{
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
    ASSERT_EQ(actual.metaType(), expected.metaType()) << where.toStdString();
    if (expected.metaType().id() == QMetaType::QVariantList) {
        const QVariantList a = actual.toList();
        const QVariantList e = expected.toList();
        ASSERT_EQ(a.size(), e.size()) << where.toStdString();
        for (qsizetype i = 0; i < a.size(); ++i)
            expectSameKinds(a[i], e[i], where + QStringLiteral("[%1]").arg(i));
    } else if (expected.metaType().id() == QMetaType::QVariantMap) {
        const QVariantMap a = actual.toMap();
        const QVariantMap e = expected.toMap();
        ASSERT_EQ(a.keys(), e.keys()) << where.toStdString();
        for (auto it = e.cbegin(); it != e.cend(); ++it)
            expectSameKinds(a.value(it.key()), it.value(), where + '/' + it.key());
    } else {
        EXPECT_EQ(actual, expected) << where.toStdString();
    }
}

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
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>"
           + QByteArray("<array>").repeated(arrays) + QByteArray("</array>").repeated(arrays)
           + "</dict></plist>";
}

void appendBigEndian(QByteArray &bytes, quint64 value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        bytes.append(static_cast<char>((value >> shift) & 0xff));
}

// The same as a binary property list: object 0 the dictionary, 1 the key, 2... the arrays.
QByteArray binaryNest(int arrays)
{
    QByteArray bytes("bplist00");
    QList<quint64> offsets;
    offsets.append(bytes.size());
    bytes.append('\xd1');
    appendBigEndian(bytes, 1, 4);
    appendBigEndian(bytes, 2, 4);
    offsets.append(bytes.size());
    bytes.append("\x51k", 2);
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
    bytes.append(QByteArray(6, '\0'));
    bytes.append('\x04'); // offset width
    bytes.append('\x04'); // reference width
    appendBigEndian(bytes, offsets.size(), 8);
    appendBigEndian(bytes, 0, 8);
    appendBigEndian(bytes, table, 8);
    return bytes;
}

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
        EXPECT_EQ(arrayDepth(atLimit->value(QStringLiteral("k"))), PlistFile::maxNesting - 1);

        for (const int arrays : {PlistFile::maxNesting, 100000}) {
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
    EXPECT_TRUE(error.contains(QStringLiteral("expands"))) << error.toStdString();

    // A dictionary whose value is the dictionary itself.
    QByteArray loop("bplist00");
    loop.append("\xd1\x01\x00", 3); // object 0 at offset 8: {object 1: object 0}
    loop.append("\x51k", 2);        // object 1 at offset 11
    loop.append("\x08\x0b", 2);     // offset table at 13
    loop.append(QByteArray(6, '\0'));
    loop.append("\x01\x01", 2);
    appendBigEndian(loop, 2, 8);
    appendBigEndian(loop, 0, 8);
    appendBigEndian(loop, 13, 8);
    error.clear();
    EXPECT_FALSE(PlistFile::parse(loop, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("loop"))) << error.toStdString();
}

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
    EXPECT_TRUE(error.contains(QString::fromUtf8(GetParam().reason), Qt::CaseInsensitive))
            << error.toStdString();
}

QByteArray fixture(const char *name)
{
    return readAll(dataDir + '/' + name);
}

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
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("locked.flashkit"));
    ASSERT_TRUE(writeAll(path, fixture("session-programmer-only.flashkit")));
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
    QString missingFolder;
    {
        QTemporaryDir dir;
        missingFolder = dir.path();
    }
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
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("session.flashkit")});
}

TEST(PlistFile, FailedWriteLeavesTheOldFileUntouched)
{
    // The disk runs out part-way: the file size limit makes the write itself fail.
    QVariantMap large = someSettings;
    large.insert(QStringLiteral("hexPath"), QString(4096, QLatin1Char('x')));
    expectFailedWriteKeepsOldFile(
            [](const QString &path, const QVariantMap &dictionary, QString *error) {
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
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("When"),
                                               QVariantList{utc(2100, 1, 1, 0, 0, 0)}}},
                                  "When");
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("Never"), QDateTime()}},
                                  "valid date");
    // libplist would write these characters raw, giving a file no XML reader accepts; a NUL
    // would silently cut the string short.
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{
                                          {QStringLiteral("hexPath"), QStringLiteral("a\x01b")}},
                                  "hexPath");
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("fuse"), QString(QChar(0)) + "x"}},
                                  "fuse");
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("bad\x1bkey"), true}},
                                  "key");
    expectFailedWriteKeepsOldFile(PlistFile::write,
                                  QVariantMap{{QStringLiteral("Nested"),
                                               QVariantMap{{QStringLiteral("k\x02"),
                                                            QStringLiteral("v")}}}},
                                  "Nested");
}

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

} // namespace
