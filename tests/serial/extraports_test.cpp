// Extra ports from glob patterns, with real pseudo-terminals behind links in a temporary folder.
#include "pty.h"
#include "serial/extraports.h"
#include "serial/findports.h"
#include "serial/linuxportwatch.h"
#include "serial/systemportregistry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A folder of links ttyV0, ttyV1, ... to pseudo-terminals, plus things that look like ports but
// are not character devices.
class ExtraPortsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Each decoy matches ttyV* but is not a character device: two regular files, a folder, a
        // dangling link and a link to a regular file. Listings by ttyV* therefore contain only
        // linked terminals.
        for (const char *decoy : {"ttyVfile", "ttyV99"}) {
            QFile file(path(decoy));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("ttyVfolder")));
        ASSERT_EQ(::symlink("/nonexistent/ttyQ",
                            QFile::encodeName(path("ttyVdangling")).constData()),
                  0);
        ASSERT_EQ(::symlink(QFile::encodeName(path("ttyV99")).constData(),
                            QFile::encodeName(path("ttyVtofile")).constData()),
                  0);
    }

    void TearDown() override
    {
        // Clearing the settings key and the variable after each test lets the next one start with
        // no patterns.
        QSettings().remove(ExtraPorts::settingsKey);
        qunsetenv(ExtraPorts::environmentVariable);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Links name -> a new pseudo-terminal.
    void addLinkedTerminal(const QString &name)
    {
        // Each terminal stays in m_terminals for the test's lifetime; an ASSERT failing here
        // returns only from this helper.
        m_terminals.push_back(std::make_unique<PseudoTerminal>());
        ASSERT_TRUE(m_terminals.back()->isOpen());
        ASSERT_TRUE(m_terminals.back()->linkAs(path(name)));
    }

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<PseudoTerminal>> m_terminals;
};

QStringList namesOf(const QList<SerialPort> &ports)
{
    QStringList names;
    for (const SerialPort &port : ports)
        names.append(port.name);
    return names;
}

TEST_F(ExtraPortsTest, LinksToTerminalsAreListedByTheirOwnNameInNaturalOrder)
{
    for (const char *name : {"ttyV10", "ttyV2", "ttyV0", "ttyV1"})
        addLinkedTerminal(name);
    // Numbers are compared by value, so ttyV10 comes after ttyV2, where plain string order would
    // put it first.
    const QList<SerialPort> ports = ExtraPorts::matching({path("ttyV*")});
    const QStringList expected{"ttyV0", "ttyV1", "ttyV2", "ttyV10"};
    ASSERT_EQ(namesOf(ports), expected);
    for (const SerialPort &port : ports)
        EXPECT_EQ(port.path, path(port.name)) << "the link's path, not its target";
}

TEST_F(ExtraPortsTest, PatternsKeepTheirOrderAndAPathIsListedOnce)
{
    addLinkedTerminal("ttyV0");
    addLinkedTerminal("ttyW0");
    PseudoTerminal direct;
    ASSERT_TRUE(direct.isOpen());
    // Worked trace: ttyW* gives ttyW0; tty* would give ttyV0 and ttyW0, but ttyW0 is already
    // listed, so only ttyV0 is added and the decoys are skipped. The slave's own path is taken
    // literally, and path("ttyV0") repeats an earlier entry.
    const QList<SerialPort> ports = ExtraPorts::matching({path("ttyW*"),
                                                          path("tty*"),
                                                          direct.slavePath(),
                                                          QStringLiteral("ttyV*"),
                                                          path("ttyV0")});
    // The slave's name is the last segment of its path.
    const QString slaveName = direct.slavePath().section(QLatin1Char('/'), -1);
    // "ttyV*" is relative and would depend on the working folder: ignored.
    const QList<SerialPort> expected{{"ttyW0", path("ttyW0")},
                                     {"ttyV0", path("ttyV0")},
                                     {slaveName, direct.slavePath()}};
    EXPECT_EQ(ports, expected);
}

// A pattern that would open more folders or read more names than a pattern may gives nothing and
// is named as refused, in the enumeration and in the folders the watch would take; the patterns
// within bounds beside it keep working.
TEST_F(ExtraPortsTest, APatternBeyondItsBoundsIsRefused)
{
    addLinkedTerminal("ttyV0");
    const QString wide = path("wide");
    const QString crowded = path("crowded");
    // Creates folders d0 to dN with N equal to maxFoldersPerPattern, which is one more folder than
    // the wide pattern may open.
    for (int i = 0; i <= ExtraPorts::maxFoldersPerPattern; ++i)
        ASSERT_TRUE(QDir().mkpath(wide + QStringLiteral("/d%1/dev").arg(i)));
    ASSERT_TRUE(QDir().mkpath(crowded + "/n1"));
    // n1 through nM, with M equal to maxNamesPerPattern, fill the name bound on their own, so
    // reading ttyC1 inside n1 goes past it.
    for (int i = 2; i <= ExtraPorts::maxNamesPerPattern; ++i) {
        // Only the name matters: the file is created empty and closed at once.
        const int fd
                = ::open(QFile::encodeName(crowded + QStringLiteral("/n%1").arg(i)).constData(),
                         O_WRONLY | O_CREAT | O_CLOEXEC,
                         0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The ttyV0 terminal gets two more links, so each bounded tree holds one real port.
    ASSERT_TRUE(m_terminals.back()->linkAs(wide + "/d1/dev/ttyW1"));
    ASSERT_TRUE(m_terminals.back()->linkAs(crowded + "/n1/ttyC1"));

    struct Row
    {
        const char *what;
        QString pattern;
        bool refused;
    };
    const QList<Row> rows{
            {"more folders than a pattern may watch", wide + "/d*/dev/tty*", true},
            {"more names than a pattern may read", crowded + "/n*/tty*", true},
            {"every folder of the tree", QStringLiteral("/*/*/*/*/*"), true},
            {"the same folders named one by one", wide + "/d1/dev/tty*", false},
            {"a pattern beside them", path("ttyV*"), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QStringList refusedByMatching;
        const QList<SerialPort> ports = ExtraPorts::matching({row.pattern}, &refusedByMatching);
        QStringList refusedByWatch;
        // The watch refuses a pattern just as the listing does, so a refused pattern is neither
        // listed nor watched.
        const QList<FolderWatch::Entry> folders = extraPortFolders({row.pattern}, &refusedByWatch);
        if (row.refused) {
            EXPECT_EQ(refusedByMatching, QStringList{row.pattern});
            EXPECT_EQ(refusedByWatch, QStringList{row.pattern});
            EXPECT_TRUE(ports.isEmpty());
            EXPECT_TRUE(folders.isEmpty()) << folders.size() << " folders";
        } else {
            EXPECT_TRUE(refusedByMatching.isEmpty());
            EXPECT_TRUE(refusedByWatch.isEmpty());
            // One port each: ttyW1 for the folders named one by one, ttyV0 for the pattern beside
            // them.
            EXPECT_EQ(ports.size(), 1);
            EXPECT_FALSE(folders.isEmpty());
            EXPECT_LE(folders.size(), ExtraPorts::maxFoldersPerPattern);
        }
    }
    // Refused together with good patterns: only the refused one is missing.
    QStringList refused;
    const QList<SerialPort> ports = ExtraPorts::matching({wide + "/d*/dev/tty*", path("ttyV*")},
                                                         &refused);
    EXPECT_EQ(namesOf(ports), QStringList{"ttyV0"});
    EXPECT_EQ(refused, QStringList{wide + "/d*/dev/tty*"});
    // The refusal text for a pattern names that pattern.
    EXPECT_TRUE(ExtraPorts::refusalOf(refused.value(0)).contains(refused.value(0)));
}

TEST_F(ExtraPortsTest, NothingMatchesGivesNothing)
{
    // No terminals are linked, so ttyV* meets only decoys; an empty pattern and one that matches
    // nothing add nothing.
    EXPECT_TRUE(ExtraPorts::matching({path("ttyV*"), path("none*"), QString()}).isEmpty());
    EXPECT_TRUE(ExtraPorts::matching({}).isEmpty());
}

TEST_F(ExtraPortsTest, PatternsComeFromSettingsThenEnvironment)
{
    // The blank entry is dropped.
    QSettings().setValue(ExtraPorts::settingsKey,
                         QStringList{path("ttyS*"), QStringLiteral("  "), path("ttyT*")});
    // The variable's patterns are split at ':' and the empty field between them is dropped; the
    // settings' patterns come first.
    qputenv(ExtraPorts::environmentVariable,
            QFile::encodeName(path("ttyE*") + QLatin1Char(':') + QLatin1Char(':') + path("ttyF*")));
    const QStringList expected{path("ttyS*"), path("ttyT*"), path("ttyE*"), path("ttyF*")};
    EXPECT_EQ(ExtraPorts::patterns(), expected);
}

TEST_F(ExtraPortsTest, SystemRegistryListsUdevPortsThenExtraPorts)
{
    addLinkedTerminal("ttyV0");
    addLinkedTerminal("ttyV1");
    addLinkedTerminal("rfcomm0");
    UdevPortRegistry udev;
    const QList<SerialPort> udevPorts = udev.enumerate();
    // Three extra ports must fit after the machine's own ports, or the counts below could be cut
    // short.
    if (udevPorts.size() > maxPorts - 3)
        GTEST_SKIP() << "this machine's own ports fill the table";

    // Through the environment variable.
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(path("ttyV*")));
    SystemPortRegistry registry;
    QStringList names;
    QStringList paths;
    // findPorts fills names and paths and returns how many it listed, never more than maxPorts.
    int count = findPorts(registry, &names, &paths, maxPorts);
    // rfcomm0 is not counted yet, because only ttyV* is a pattern at this point.
    ASSERT_EQ(count, udevPorts.size() + 2);
    EXPECT_EQ(names.mid(0, udevPorts.size()), namesOf(udevPorts));
    EXPECT_EQ(names.mid(udevPorts.size()), (QStringList{"ttyV0", "ttyV1"}));
    EXPECT_EQ(paths.mid(udevPorts.size()), (QStringList{path("ttyV0"), path("ttyV1")}));

    // Through the user default, before the environment's patterns.
    QSettings().setValue(ExtraPorts::settingsKey, QStringList{path("rfcomm*")});
    count = findPorts(registry, &names, &paths, maxPorts);
    EXPECT_EQ(names.mid(udevPorts.size()), (QStringList{"rfcomm0", "ttyV0", "ttyV1"}));
    EXPECT_EQ(count, udevPorts.size() + 3);
}

TEST_F(ExtraPortsTest, ThirtyTwoOfManyTerminalsAreListed)
{
    const int udevCount = static_cast<int>(UdevPortRegistry().enumerate().size());
    // At least one row must be left for the extra ports, or no ttyV name would be listed at all.
    if (udevCount >= maxPorts - 1)
        GTEST_SKIP() << "this machine's own ports fill the table";
    // 34 terminals are more than the table can take after the machine's own ports.
    for (int i = 0; i < 34; ++i)
        addLinkedTerminal(QStringLiteral("ttyV%1").arg(i));
    QStringList names;
    QStringList paths;
    qputenv(ExtraPorts::environmentVariable, QFile::encodeName(path("ttyV*")));
    SystemPortRegistry registry;
    const int count = findPorts(registry, &names, &paths, maxPorts);
    // The table is full, so the count is capped at maxPorts.
    EXPECT_EQ(count, maxPorts);
    // The last entry is the 32nd port in order: udev's ports come first.
    EXPECT_EQ(names.last(), QStringLiteral("ttyV%1").arg(maxPorts - 1 - udevCount));
}

} // namespace
