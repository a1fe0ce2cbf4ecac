// Committing a dump in a real folder: both names take the new files, or both keep what they had,
// whatever stands at them (nothing, an old file, a link, a folder of the user's).
#include "qtprinters.h"

#include "tool/dumpfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Kinds of entry a test can plant at a dump name before a dump is committed. Entry::Absent plants
// nothing.
enum class Entry { Absent, File, Link, Folder, Fifo, Socket };

// Contents each test writes as the new dump. They are compared against what ends up at the names,
// as "file " followed by these bytes.
const QByteArray newFlash = ":0400000001020304F2\n:00000001FF\n";
const QByteArray newEeprom = ":02000000ABCD86\n:00000001FF\n";

// Reports success only if the file opened and every byte was written. A short write counts as
// failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Returns a fixed marker string when the file cannot be opened. A missing file then compares
// unequal to any real contents instead of equal to an empty array.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A dump folder beside a file that links at the dump names point to.
class DumpFolder
{
public:
    // The victim file holds "precious\n". Every test checks it afterwards, so a write that
    // followed a link at a dump name would show up.
    DumpFolder()
    {
        QDir(m_root.path()).mkpath(QStringLiteral("dumps"));
        writeFile(victim(), "precious\n");
    }

    QString dumps() const { return m_root.filePath(QStringLiteral("dumps")); }
    QString victim() const { return m_root.filePath(QStringLiteral("victim.txt")); }
    QString path(const QString &name) const { return dumps() + u'/' + name; }

    // Puts one kind of entry at a dump name and reports whether creating it worked. Absent needs
    // no work, so it always succeeds.
    bool plant(const QString &name, Entry entry) const
    {
        switch (entry) {
        case Entry::Absent:
            return true;
        case Entry::File:
            return writeFile(path(name), "old dump " + name.toUtf8());
        case Entry::Link:
            // Creates a symbolic link at the dump name that points to the victim file.
            return QFile::link(victim(), path(name));
        case Entry::Folder:
            // The folder gets a file inside it. state() then lists its contents, so a folder that
            // was emptied or replaced compares unequal.
            return QDir().mkpath(path(name)) && writeFile(path(name) + "/notes.txt", "mine\n");
        case Entry::Fifo:
            return ::mkfifo(QFile::encodeName(path(name)).constData(), 0600) == 0;
        case Entry::Socket:
            return bindSocket(path(name));
        }
        // Reached only for a value outside the enumerators.
        return false;
    }

    // A listening socket's name stays in the folder after its descriptor is closed.
    static bool bindSocket(const QString &path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path must keep room for a terminating zero. The address is zero-initialised, so
        // copying at most size-1 bytes leaves it terminated.
        if (size_t(name.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = fd >= 0
                           && ::bind(fd,
                                     reinterpret_cast<const sockaddr *>(&address),
                                     sizeof address)
                                      == 0;
        // Closing the descriptor here does not remove the bound name. Only the name is needed, and
        // it is what state() sees.
        if (fd >= 0)
            ::close(fd);
        return bound;
    }

    // What stands at a name, links not followed.
    QString state(const QString &name) const
    {
        // The symlink test must come first. QFileInfo::isDir follows links, so a link to a folder
        // would otherwise be reported as a folder.
        const QFileInfo info(path(name));
        if (info.isSymLink())
            return QStringLiteral("link to ") + info.symLinkTarget();
        if (info.isDir())
            return QStringLiteral("folder holding ")
                   + QDir(info.filePath()).entryList(QDir::Files).join(u',');
        // lstat does not follow links. It tells FIFOs and sockets apart from files, and fails when
        // nothing exists at the name.
        struct stat status;
        if (::lstat(QFile::encodeName(info.filePath()).constData(), &status) != 0)
            return QStringLiteral("nothing");
        // The inode is part of the string. A FIFO or socket that was removed and recreated then
        // compares unequal to the one planted.
        if (S_ISFIFO(status.st_mode))
            return QStringLiteral("FIFO, inode %1").arg(status.st_ino);
        if (S_ISSOCK(status.st_mode))
            return QStringLiteral("socket, inode %1").arg(status.st_ino);
        // Files are described by their contents, so a changed file changes the state string.
        return QStringLiteral("file ") + QString::fromUtf8(readFile(info.filePath()));
    }

    // Hidden and System are included so dot-names, FIFOs, sockets and dangling links are listed
    // too. The listing is sorted by name.
    QStringList entries() const
    {
        return QDir(dumps()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                       | QDir::System);
    }

private:
    // QTemporaryDir removes the whole tree when the folder object is destroyed. Each test case
    // therefore starts in an empty place.
    QTemporaryDir m_root;
};

// EXPECT is used instead of ASSERT because gtest's ASSERT macros need a void function. Callers
// assert on the returned pointer, which is null when create fails. The eeprom parameter lets a
// case write a cut-off EEPROM dump.
std::unique_ptr<DumpFiles> writtenDump(const DumpFolder &folder,
                                       const QByteArray &eeprom = newEeprom)
{
    QString error;
    std::unique_ptr<DumpFiles> files = DumpFiles::create(folder.dumps(), &error);
    EXPECT_TRUE(files) << error.toStdString();
    if (files) {
        EXPECT_TRUE(writeFile(files->writingFolder() + u'/' + DumpFiles::flashName, newFlash));
        EXPECT_TRUE(writeFile(files->writingFolder() + u'/' + DumpFiles::eepromName, eeprom));
    }
    return files;
}

// Each case plants entries at both names, commits a dump, then checks one of two outcomes. Either
// both names hold the new files, or both still match what was planted. No private folder may
// remain.
TEST(DumpCommit, BothNamesOrNeither)
{
    const QString flash = DumpFiles::flashName;
    const QString eeprom = DumpFiles::eepromName;
    struct Case
    {
        const char *what;
        Entry flash;
        Entry eeprom;
        QByteArray eepromDump;
        QString problem; // empty: the commit succeeds
    };
    // On Linux, strerror(EISDIR) gives "Is a directory". Cases that expect it match that text.
    const QString eepromIsAFolder = eeprom + " could not be replaced (Is a directory)";
    const QList<Case> cases{
            {"old files are replaced", Entry::File, Entry::File, newEeprom, {}},
            {"no old files", Entry::Absent, Entry::Absent, newEeprom, {}},
            {"links are replaced, never followed", Entry::Link, Entry::Link, newEeprom, {}},
            {"a folder at the EEPROM name: the old flash file comes back",
             Entry::File,
             Entry::Folder,
             newEeprom,
             eepromIsAFolder},
            {"a folder at the EEPROM name: the new flash file goes again",
             Entry::Absent,
             Entry::Folder,
             newEeprom,
             eepromIsAFolder},
            {"a folder at the EEPROM name: the link at the flash name comes back",
             Entry::Link,
             Entry::Folder,
             newEeprom,
             eepromIsAFolder},
            {"a folder at the flash name",
             Entry::Folder,
             Entry::File,
             newEeprom,
             flash + " could not be replaced (Is a directory)"},
            {"a FIFO at the EEPROM name: the old flash file comes back",
             Entry::File,
             Entry::Fifo,
             newEeprom,
             eeprom + " could not be replaced (it is a FIFO, not a file)"},
            {"a FIFO at the flash name",
             Entry::Fifo,
             Entry::Absent,
             newEeprom,
             flash + " could not be replaced (it is a FIFO, not a file)"},
            {"a socket at the EEPROM name",
             Entry::Link,
             Entry::Socket,
             newEeprom,
             eeprom + " could not be replaced (it is a socket, not a file)"},
            {"a cut-off EEPROM dump",
             Entry::File,
             Entry::Link,
             newEeprom.left(20),
             eeprom + " is cut off"},
    };
    // Each iteration builds its own DumpFolder, so its files disappear at the end of the
    // iteration.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DumpFolder folder;
        // States are taken after planting. A failed commit must restore exactly these strings,
        // including link targets and FIFO inodes.
        ASSERT_TRUE(folder.plant(flash, c.flash) && folder.plant(eeprom, c.eeprom));
        const QString flashBefore = folder.state(flash);
        const QString eepromBefore = folder.state(eeprom);

        // For the cut-off case, left(20) of the 28-byte EEPROM text keeps the first line and four
        // bytes of the second, without a final newline.
        std::unique_ptr<DumpFiles> files = writtenDump(folder, c.eepromDump);
        ASSERT_TRUE(files);
        const std::optional<DumpFiles::Failure> failure = files->commit();
        // The object is destroyed before the checks. The entries comparison below expects no
        // private folder once it is gone.
        files.reset();

        if (c.problem.isEmpty()) {
            EXPECT_FALSE(failure) << failure->problem.toStdString();
            EXPECT_EQ(folder.state(flash), "file " + newFlash);
            EXPECT_EQ(folder.state(eeprom), "file " + newEeprom);
        } else if (!failure) {
            ADD_FAILURE() << "the commit succeeded";
        } else {
            EXPECT_TRUE(failure->problem.contains(c.problem)) << failure->problem.toStdString();
            // An empty keptIn means no earlier contents were left anywhere apart from their own
            // names.
            EXPECT_EQ(failure->keptIn, QString());
            EXPECT_EQ(folder.state(flash), flashBefore);
            EXPECT_EQ(folder.state(eeprom), eepromBefore);
        }
        EXPECT_EQ(readFile(folder.victim()), "precious\n");
        // The private folder is gone, with whatever was moved aside into it.
        QStringList present;
        // Only names that still have something at them are collected. They are gathered in the
        // order the name-sorted listing is expected to give. Any other entry, such as a leftover
        // private folder, makes the comparison fail.
        for (const QString &name : {eeprom, flash}) {
            if (folder.state(name) != "nothing")
                present << name;
        }
        EXPECT_EQ(folder.entries(), present);
    }
}

// What stands at the names is looked at before the chip is read as well: what the commit would
// refuse is refused then, with the same words, and nothing is touched.
TEST(DumpNames, WhatTheCommitWouldRefuseIsRefusedBeforeTheRun)
{
    const QString flash = DumpFiles::flashName;
    const QString eeprom = DumpFiles::eepromName;
    struct Case
    {
        const char *what;
        Entry flash;
        Entry eeprom;
        QString problem; // empty: the names can take a dump
    };
    const QList<Case> cases{
            {"nothing there", Entry::Absent, Entry::Absent, {}},
            {"old files", Entry::File, Entry::File, {}},
            {"links, to be replaced", Entry::Link, Entry::Link, {}},
            {"a FIFO at the flash name",
             Entry::Fifo,
             Entry::File,
             flash + " could not be replaced (it is a FIFO, not a file)"},
            {"a FIFO at the EEPROM name",
             Entry::Absent,
             Entry::Fifo,
             eeprom + " could not be replaced (it is a FIFO, not a file)"},
            {"a socket at the EEPROM name",
             Entry::Link,
             Entry::Socket,
             eeprom + " could not be replaced (it is a socket, not a file)"},
            {"a folder at the flash name",
             Entry::Folder,
             Entry::Absent,
             flash + " could not be replaced (Is a directory)"},
    };
    // No dump is created here. namesProblem must only inspect the names, so the states, the full
    // listing and the victim are all compared before and after.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DumpFolder folder;
        ASSERT_TRUE(folder.plant(flash, c.flash) && folder.plant(eeprom, c.eeprom));
        const QString flashBefore = folder.state(flash);
        const QString eepromBefore = folder.state(eeprom);
        const QStringList entriesBefore = folder.entries();

        const QString problem = DumpFiles::namesProblem(folder.dumps());
        if (c.problem.isEmpty()) {
            EXPECT_EQ(problem, QString());
        } else {
            // The message ends with the same wording commit() would give and begins with the dump
            // folder's path.
            EXPECT_TRUE(problem.endsWith(c.problem)) << problem.toStdString();
            EXPECT_TRUE(problem.startsWith(folder.dumps())) << problem.toStdString();
        }
        EXPECT_EQ(folder.state(flash), flashBefore);
        EXPECT_EQ(folder.state(eeprom), eepromBefore);
        EXPECT_EQ(folder.entries(), entriesBefore);
        EXPECT_EQ(readFile(folder.victim()), "precious\n");
    }
}

// A name the kernel will not move (a mount point): the flash name gets its old file back.
TEST(DumpCommit, BusyEepromNameLeavesTheFlashFileAsItWas)
{
    const DumpFolder folder;
    ASSERT_TRUE(folder.plant(DumpFiles::flashName, Entry::File)
                && folder.plant(DumpFiles::eepromName, Entry::File));
    const QByteArray eepromPath = QFile::encodeName(folder.path(DumpFiles::eepromName));
    // Bind-mounting the victim over the EEPROM file makes the kernel refuse to rename over it with
    // EBUSY. Without root the mount fails and the test is skipped.
    if (::mount(QFile::encodeName(folder.victim()).constData(),
                eepromPath.constData(),
                nullptr,
                MS_BIND,
                nullptr)
        != 0)
        GTEST_SKIP() << "a file cannot be bind-mounted here (needs root)";
    // The destructor detaches the mount on every way out, including an ASSERT returning early.
    // QTemporaryDir can then remove the tree.
    struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{eepromPath};
    const QString flashBefore = folder.state(DumpFiles::flashName);

    std::unique_ptr<DumpFiles> files = writtenDump(folder);
    ASSERT_TRUE(files);
    const std::optional<DumpFiles::Failure> failure = files->commit();
    files.reset();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->problem,
              folder.path(DumpFiles::eepromName)
                      + " could not be replaced (Device or resource busy)");
    EXPECT_EQ(failure->keptIn, QString());
    EXPECT_EQ(folder.state(DumpFiles::flashName), flashBefore);
    // The mounted victim is still what shows at the EEPROM name.
    EXPECT_EQ(folder.state(DumpFiles::eepromName), "file precious\n");
    // Only the two dump names may be listed, so no private folder is left behind.
    EXPECT_EQ(folder.entries(), (QStringList{DumpFiles::eepromName, DumpFiles::flashName}));
}

// What a dump leaves of the private folders in its dump folder: those no program holds and that
// hold only avrdude's output go; one in use, one keeping part of a previous dump, a link and the
// old dump files stay as they are.
TEST(DumpPrivateFolders, AnOrphanedFolderIsRemovedByTheNextDump)
{
    const DumpFolder folder;
    ASSERT_TRUE(folder.plant(DumpFiles::flashName, Entry::File)
                && folder.plant(DumpFiles::eepromName, Entry::Link));
    // Every folder made with this prefix looks like a private folder to create().
    const QString prefix = DumpFiles::privatePrefix();
    struct Row
    {
        const char *what;
        QString name;
        // The value of removed is whether the folder is expected to be gone after the two create()
        // calls.
        QStringList files; // inside the folder; a name ending in "/" is a subfolder
        bool removed;
    };
    const QList<Row> rows{
            {"empty, left by a killed dump", prefix + "empty1", {}, true},
            {"with avrdude's cut-off files",
             prefix + "cutoff",
             {DumpFiles::flashName, DumpFiles::eepromName},
             true},
            {"keeping a previous dump that could not be put back",
             prefix + "kept01",
             {"previous " + DumpFiles::flashName},
             false},
            {"holding a folder of the user's", prefix + "user01", {"notes/"}, false},
    };
    for (const Row &row : rows) {
        ASSERT_TRUE(QDir().mkpath(folder.path(row.name)));
        for (const QString &file : row.files) {
            const QString path = folder.path(row.name) + u'/' + file;
            // A name ending in "/" becomes a subfolder. Any other name becomes a small file.
            ASSERT_TRUE(file.endsWith(u'/') ? QDir().mkpath(path) : writeFile(path, ":00"));
        }
    }
    // A link with the private folders' name is not followed into its target.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(writeFile(elsewhere.filePath(DumpFiles::flashName), "not ours\n"));
    // A symlink bearing the prefix points at another temporary folder. A cleanup that followed it
    // would delete the "not ours" file there.
    ASSERT_TRUE(QFile::link(elsewhere.path(), folder.path(prefix + "link01")));

    QString error;
    const std::unique_ptr<DumpFiles> running = DumpFiles::create(folder.dumps(), &error);
    ASSERT_TRUE(running) << error.toStdString();
    // Writing into its own folder marks the running dump's folder as in use while the next
    // create() runs.
    ASSERT_TRUE(writeFile(running->writingFolder() + u'/' + DumpFiles::flashName, ":0"));
    const QString flashBefore = folder.state(DumpFiles::flashName);
    const QString eepromBefore = folder.state(DumpFiles::eepromName);

    const std::unique_ptr<DumpFiles> next = DumpFiles::create(folder.dumps(), &error);
    ASSERT_TRUE(next) << error.toStdString();

    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(QFileInfo::exists(folder.path(row.name)), !row.removed);
        for (const QString &file : row.files) {
            if (!row.removed) {
                EXPECT_TRUE(QFileInfo::exists(folder.path(row.name) + u'/' + file))
                        << file.toStdString();
            }
        }
    }
    EXPECT_TRUE(QFileInfo(folder.path(prefix + "link01")).isSymLink());
    EXPECT_EQ(readFile(elsewhere.filePath(DumpFiles::flashName)), "not ours\n");
    // Checking the file inside, not just the folder, shows the running dump's contents were not
    // removed.
    EXPECT_TRUE(QFileInfo::exists(running->writingFolder() + u'/' + DumpFiles::flashName))
            << "a folder another dump holds is never removed";
    EXPECT_EQ(folder.state(DumpFiles::flashName), flashBefore);
    EXPECT_EQ(folder.state(DumpFiles::eepromName), eepromBefore);
}

// A real program killed with SIGKILL while it holds its private folder: the folder outlives it,
// and the next dump into the same folder removes it.
TEST(DumpPrivateFolders, AKilledProgramsFolderGoesWithTheNextDump)
{
    const DumpFolder folder;
    ASSERT_TRUE(folder.plant(DumpFiles::flashName, Entry::File));
    // The pipe lets the parent wait until the child has created its folder and written into it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never returns. It reports over the pipe, then waits in pause() until it is killed,
    // holding its folder the whole time.
    if (child == 0) {
        QString error;
        const std::unique_ptr<DumpFiles> files = DumpFiles::create(folder.dumps(), &error);
        const char ok = files ? '1' : '0';
        if (files)
            writeFile(files->writingFolder() + u'/' + DumpFiles::flashName, ":04000000");
        (void)::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool heard = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);

    // While the program runs, its folder is in use: another dump leaves it.
    QString error;
    std::unique_ptr<DumpFiles> whileAlive = DumpFiles::create(folder.dumps(), &error);
    ASSERT_TRUE(whileAlive) << error.toStdString();
    // Destroying whileAlive should take its own folder with it. The listing then holds only the
    // flash file and the child's folder, which is the size of 2 checked below.
    whileAlive.reset();
    const QStringList aliveEntries = folder.entries();

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(heard && ok == '1');
    ASSERT_EQ(aliveEntries.size(), 2) << aliveEntries.join(u' ').toStdString();
    // A program killed with SIGKILL runs no cleanup, so its folder must still be listed.
    ASSERT_EQ(folder.entries(), aliveEntries) << "the killed program's folder stays behind";

    const std::unique_ptr<DumpFiles> next = DumpFiles::create(folder.dumps(), &error);
    ASSERT_TRUE(next) << error.toStdString();
    QStringList left = folder.entries();
    // Leaving out the new dump's own folder, only the old flash file should remain, with its
    // contents unchanged.
    left.removeOne(QFileInfo(next->writingFolder()).fileName());
    EXPECT_EQ(left, QStringList{DumpFiles::flashName});
    EXPECT_EQ(folder.state(DumpFiles::flashName), "file old dump " + DumpFiles::flashName);
}

} // namespace
