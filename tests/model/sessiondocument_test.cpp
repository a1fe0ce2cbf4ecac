// The session document over real files, and the line settings as the dictionary stores them.
#include "model/linesettings.h"
#include "model/plistfile.h"
#include "model/sessiondocument.h"
#include "model/sessionsettings.h"

#include "smalldisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

namespace {

TEST(SessionDocument, OpenOverlaysTheFileAndKeepsItsPorts)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("board.flashkit"));
    ASSERT_TRUE(PlistFile::write(path,
                                 {{SessionKeys::avrSerialPort, QStringLiteral("ttyGone")},
                                  {SessionKeys::terminalSerialPort, QStringLiteral("ttyAlso")},
                                  {SessionKeys::hexPath, QStringLiteral("/a.hex")}}));

    const std::optional<SessionDocument> document = SessionDocument::open(path);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->filename(), path);
    EXPECT_FALSE(document->untitled());
    EXPECT_EQ(document->originalSerialPort(), QStringLiteral("ttyGone"));
    EXPECT_EQ(document->originalTerminalPort(), QStringLiteral("ttyAlso"));
    QVariantMap expected = SessionSettings::defaults();
    expected.insert(SessionKeys::avrSerialPort, QStringLiteral("ttyGone"));
    expected.insert(SessionKeys::terminalSerialPort, QStringLiteral("ttyAlso"));
    expected.insert(SessionKeys::hexPath, QStringLiteral("/a.hex"));
    EXPECT_EQ(document->dictionary(), expected);
    EXPECT_FALSE(document->hasUnsavedChanges());

    QString error;
    EXPECT_FALSE(SessionDocument::open(dir.filePath(QStringLiteral("none")), &error).has_value());
    EXPECT_FALSE(error.isEmpty());
}

TEST(SessionDocument, FailedSaveAsKeepsNameChangesAndTheOldFile)
{
    QTemporaryDir dir;
    SessionDocument document(QStringLiteral("Untitled 1"), true, nullptr);
    document.dictionary().insert(SessionKeys::fuse, QStringLiteral("ff"));
    ASSERT_TRUE(document.hasUnsavedChanges());

    const QString unwritable = dir.filePath(QStringLiteral("no/such/folder/x.flashkit"));
    const std::optional<Refusal> refused = document.saveAs(unwritable);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, QStringLiteral("The session could not be saved."));
    EXPECT_TRUE(refused->informative.contains(unwritable));
    EXPECT_EQ(document.filename(), QStringLiteral("Untitled 1"));
    EXPECT_TRUE(document.untitled());
    EXPECT_TRUE(document.hasUnsavedChanges());

    const QString path = dir.filePath(QStringLiteral("x.flashkit"));
    EXPECT_FALSE(document.saveAs(path).has_value());
    EXPECT_EQ(document.filename(), path);
    EXPECT_FALSE(document.untitled());
    EXPECT_FALSE(document.hasUnsavedChanges());
    EXPECT_EQ(SessionDocument::open(path)->dictionary(), document.dictionary());

    // Frames stored into one dictionary only (as a session that ends stores them) are no change.
    document.savedDictionary().insert(SessionKeys::windowFrame, QStringLiteral("1 2 300 400"));
    document.dictionary().insert(SessionKeys::terminalWindowFrame, QStringLiteral("5 6 300 400"));
    EXPECT_FALSE(document.hasUnsavedChanges());
}

// A session with a counter is saved under its lock: on a full disk the lock cannot be made, and
// the refusal says so rather than that another program holds it.
TEST(SessionDocument, SaveOnAFullDiskGivesTheSystemsReason)
{
    SmallDisk disk("8k");
    if (!disk.ok())
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    const QString path = disk.filePath(QStringLiteral("board.flashkit"));
    ASSERT_TRUE(PlistFile::write(path, {{SessionKeys::serialNumberNext, qint64(5)}}));
    std::optional<SessionDocument> document = SessionDocument::open(path);
    ASSERT_TRUE(document.has_value());
    document->dictionary().insert(SessionKeys::fuse, QStringLiteral("ff"));
    ASSERT_TRUE(disk.fill());

    const std::optional<Refusal> refused = document->save();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, QStringLiteral("The session could not be saved."));
    EXPECT_EQ(refused->informative,
              QStringLiteral("The lock \u201c%1.lock\u201d could not be made: %2.\n\nThe session "
                             "keeps its unsaved changes.")
                      .arg(path, QString::fromLocal8Bit(std::strerror(ENOSPC))));
    EXPECT_TRUE(document->hasUnsavedChanges());
    EXPECT_EQ(PlistFile::read(path)->value(SessionKeys::fuse), QVariant());
}

TEST(LineSettings, SummaryAndDictionaryRoundTrip)
{
    struct Row
    {
        LineSettings settings;
        const char *summary;
    };
    const Row rows[] = {
            {{9600, 8, 0, 1}, "9600 / 8-N-1"},
            {{115200, 7, 1, 2}, "115200 / 7-O-2"},
            {{74880, 8, 0, 1}, "74880 / 8-N-1"},
            // The framing the line runs with: 5 and 6 data bits run as 8, 3 stop bits as 2,
            // 0 as 1.
            {{300, 5, 2, 1}, "300 / 8-E-1"},
            {{300, 6, 1, 3}, "300 / 8-O-2"},
            {{300, 7, 0, 0}, "300 / 7-N-1"},
            {{2000000, 8, 3, 1}, "2000000 / 8-N-1"}, // an unknown parity shows as none
            {{}, "0 / 8-N-1"},                       // nothing selected in any menu
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.summary);
        EXPECT_EQ(row.settings.summary(), QString::fromLatin1(row.summary));
        QVariantMap dictionary;
        row.settings.writeTo(dictionary);
        const LineSettings back = LineSettings::fromDictionary(dictionary);
        EXPECT_EQ(back.speed.value_or(-1), row.settings.speed.value_or(0));
        EXPECT_EQ(back.summary(), row.settings.summary());
    }
    // A value of the wrong kind reads as absent, as a menu then has no selection.
    const LineSettings odd = LineSettings::fromDictionary(
            {{SessionKeys::terminalBaudRate, QStringLiteral("fast")},
             {SessionKeys::terminalBits, qint64(8)}});
    EXPECT_FALSE(odd.speed.has_value());
    EXPECT_EQ(odd.dataBits, 8);
    EXPECT_EQ(LineSettings::fromDictionary(SessionSettings::defaults()).summary(),
              QStringLiteral("9600 / 8-N-1"));

    // Numbers a file holds as text or reals read as the numbers, and are written back as they
    // were when unchanged (an untouched session stays unchanged).
    QVariantMap file{{SessionKeys::terminalBaudRate, QStringLiteral("115200")},
                     {SessionKeys::terminalBits, 7.0},
                     {SessionKeys::terminalParity, qint64(0)},
                     {SessionKeys::terminalStopBits, QStringLiteral("1")}};
    const LineSettings read = LineSettings::fromDictionary(file);
    EXPECT_EQ(read, (LineSettings{115200, 7, 0, 1}));
    const QVariantMap before = file;
    read.writeTo(file);
    EXPECT_EQ(file, before);
    LineSettings changed = read;
    changed.speed = 9600;
    changed.writeTo(file);
    EXPECT_EQ(file.value(SessionKeys::terminalBaudRate), QVariant(qint64(9600)));
}

} // namespace
