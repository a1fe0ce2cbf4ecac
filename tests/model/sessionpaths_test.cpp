// Paths of a session: absolute at the door, relative ones inside a session taken from the session
// file's folder (home while untitled), "~" expanded; the dictionary keeps what the user wrote.
#include "workingdirectory.h"

#include "model/plistfile.h"
#include "model/sessiondocument.h"
#include "model/sessionpaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

TEST(SessionPaths, ResolvedAgainstTheBaseFolder)
{
    const QString home = QDir::homePath();
    struct Row
    {
        const char *path;
        QString expected;
    };
    const Row rows[] = {
            {"", ""},
            {"sketch.hex", "/boards/uno/sketch.hex"},
            {"./images/../sketch.hex", "/boards/uno/sketch.hex"},
            {"../shared/sketch.hex", "/boards/shared/sketch.hex"},
            {"/abs/sketch.hex", "/abs/sketch.hex"},
            {"~", home},
            {"~/dumps", home + "/dumps"},
            {"~root/x.hex", "/root/x.hex"},
            // Not a user: a folder of that name beside the session file.
            {"~no-such-user-here/x.hex", "/boards/uno/~no-such-user-here/x.hex"},
            {"dir with blanks/50%.hex", "/boards/uno/dir with blanks/50%.hex"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(SessionPaths::resolved(QString::fromUtf8(row.path), "/boards/uno"), row.expected)
                << row.path;
}

TEST(SessionPaths, RunDictionaryResolvesOnlyThePathKeysAndLeavesTheDocumentAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("boards/uno"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("elsewhere"));
    const QVariantMap written{{"hexPath", "sketch.hex"},
                              {"eepromPath", "../e.hex"},
                              {"downloadFolder", "dumps"},
                              {"fuse", "d9"},
                              {"Notes", "sketch.hex"}};
    ASSERT_TRUE(PlistFile::write(dir.filePath("boards/uno/board.flashkit"), written));

    // Opened by a relative name from another folder, as `cd boards && flashkit uno/...` does.
    WorkingDirectory cwd(dir.filePath("boards"));
    std::optional<SessionDocument> document = SessionDocument::open("./uno/board.flashkit");
    ASSERT_TRUE(document);
    const QString folder = dir.filePath("boards/uno");
    EXPECT_EQ(document->filename(), folder + "/board.flashkit");

    QDir::setCurrent(dir.filePath("elsewhere"));
    const QVariantMap run = document->runDictionary();
    EXPECT_EQ(run.value("hexPath").toString(), folder + "/sketch.hex");
    EXPECT_EQ(run.value("eepromPath").toString(), dir.filePath("boards/e.hex"));
    EXPECT_EQ(run.value("downloadFolder").toString(), folder + "/dumps");
    EXPECT_EQ(run.value("fuse").toString(), "d9");
    EXPECT_EQ(run.value("Notes").toString(), "sketch.hex");
    // What the user wrote stays in the dictionary, so the session is unchanged and saves it so.
    EXPECT_EQ(document->dictionary().value("hexPath").toString(), "sketch.hex");
    EXPECT_FALSE(document->hasUnsavedChanges());

    // Save As moves the base with the file.
    ASSERT_FALSE(document->saveAs(dir.filePath("elsewhere/copy.flashkit")));
    EXPECT_EQ(document->runDictionary().value("hexPath").toString(),
              dir.filePath("elsewhere/sketch.hex"));
    EXPECT_EQ(PlistFile::read(dir.filePath("elsewhere/copy.flashkit"))->value("hexPath"),
              "sketch.hex");

    // Untitled: taken from home. A value of another kind is left for the run to ignore.
    QVariantMap odd{{"hexPath", "a.hex"}, {"eepromPath", 7}};
    SessionDocument untitled("Untitled 1", true, &odd);
    EXPECT_EQ(untitled.runDictionary().value("hexPath").toString(), QDir::homePath() + "/a.hex");
    EXPECT_EQ(untitled.runDictionary().value("eepromPath"), QVariant(7));

    // An image path "-" stays standard input for the run to refuse; a dump folder "-" is a name.
    const QVariantMap dashes = SessionPaths::forRun({{"hexPath", "-"},
                                                     {"eepromPath", "-"},
                                                     {"downloadFolder", "-"}},
                                                    "/boards/uno");
    EXPECT_EQ(dashes.value("hexPath").toString(), "-");
    EXPECT_EQ(dashes.value("eepromPath").toString(), "-");
    EXPECT_EQ(dashes.value("downloadFolder").toString(), "/boards/uno/-");
}
