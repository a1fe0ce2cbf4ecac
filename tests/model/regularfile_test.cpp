// Opening a path that must be a regular file, over real files, links, a FIFO, a pseudo-terminal
// and a full file system: nothing else is opened, and nothing waits.
#include "model/regularfile.h"

#include "fiforescue.h"
#include "openwatch.h"
#include "smalldisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Succeeds only when the file opened for writing and every byte was written, so a short write
// fails the setup assertion instead of leaving a partial fixture.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as a marker text rather than as empty bytes, so comparing it
// with expected content fails visibly instead of matching an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Expected error texts come from the same strerror call with local 8-bit decoding, so comparisons
// follow the platform's own wording and locale.
QString systemText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// Each case opens one kind of path and checks whether a descriptor came back and that no open
// blocked on the FIFO. For refused special files it also checks that the path was never opened at
// all.
TEST(RegularFileOpen, OnlyARegularFileIsOpenedAndNothingWaits)
{
    QTemporaryDir dir;
    const auto path = [&dir](const char *name) {
        return dir.filePath(QString::fromLatin1(name));
    };
    ASSERT_TRUE(writeFile(path("file"), "data"));
    // A FIFO opened without O_NONBLOCK blocks until its other end is opened, so an open that did
    // not check the kind first would hang here instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    ASSERT_TRUE(QFile::link(path("file"), path("link-to-file")));
    ASSERT_TRUE(QFile::link(path("fifo"), path("link-to-fifo")));
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // grantpt and unlockpt must both succeed before the name from ptsname can be opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The guard closes the master on every way out of the test, including the early return of a
    // failed ASSERT.
    const auto closeMaster = qScopeGuard([master] { ::close(master); });
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const QString terminal = QString::fromLocal8Bit(::ptsname(master));

    using Access = RegularFile::Access;
    using Links = RegularFile::Links;
    // The reason is matched as a substring of the error text, and an empty watched path means that
    // case sets up no watch.
    struct Case
    {
        const char *name;
        QString path;
        Access access;
        Links links;
        bool opens;
        const char *reason; // part of the refusal
        QString watched;    // a path that must not even be opened
    };
    // A missing path is refused for reading but made for appending, and Links::Refuse turns away
    // even a link whose target is a regular file.
    const Case cases[] = {
            {"FileForReading", path("file"), Access::Read, Links::Follow, true, "", {}},
            {"FileForAppending", path("file"), Access::Append, Links::Refuse, true, "", {}},
            {"MissingForReading",
             path("missing"),
             Access::Read,
             Links::Follow,
             false,
             "No such file",
             {}},
            {"MissingForAppendingIsMade",
             path("made"),
             Access::Append,
             Links::Refuse,
             true,
             "",
             {}},
            {"FolderForReading", path("folder"), Access::Read, Links::Follow, false, "folder", {}},
            {"FolderForAppending",
             path("folder"),
             Access::Append,
             Links::Follow,
             false,
             "folder",
             {}},
            {"FifoForReading",
             path("fifo"),
             Access::Read,
             Links::Follow,
             false,
             "regular file",
             path("fifo")},
            {"FifoForAppending",
             path("fifo"),
             Access::Append,
             Links::Follow,
             false,
             "regular file",
             path("fifo")},
            {"LinkToAFifo",
             path("link-to-fifo"),
             Access::Append,
             Links::Follow,
             false,
             "regular file",
             path("fifo")},
            {"LinkFollowed", path("link-to-file"), Access::Read, Links::Follow, true, "", {}},
            {"LinkRefused",
             path("link-to-file"),
             Access::Append,
             Links::Refuse,
             false,
             "symbolic link",
             {}},
            {"TerminalForReading",
             terminal,
             Access::Read,
             Links::Follow,
             false,
             "device",
             terminal},
            {"TerminalForAppending",
             terminal,
             Access::Append,
             Links::Follow,
             false,
             "device",
             terminal},
            {"DeviceForAppending",
             QStringLiteral("/dev/null"),
             Access::Append,
             Links::Follow,
             false,
             "device",
             {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The watch exists only for cases that name a watched path, and it must report ok() before
        // the open, or the later opened() check would prove nothing.
        std::optional<OpenWatch> watch;
        if (!c.watched.isEmpty()) {
            watch.emplace(c.watched);
            ASSERT_TRUE(watch->ok());
        }
        // A rescue is set up for every case, not only the FIFO ones, and done() is called as soon
        // as the open returns. If rescued() is true, the open is taken to have waited on the FIFO.
        FifoRescue rescue(path("fifo"));
        QString error;
        const std::optional<FileDescriptor> file = RegularFile::open(c.path,
                                                                     c.access,
                                                                     &error,
                                                                     c.links);
        rescue.done();
        EXPECT_FALSE(rescue.rescued()) << "the open waited on the FIFO";
        EXPECT_EQ(file.has_value(), c.opens) << error.toStdString();
        // Only the named part of the wording is fixed. For the missing file that part, "No such
        // file", comes from the system's own text.
        if (!c.opens) {
            EXPECT_TRUE(error.contains(QString::fromLatin1(c.reason))) << error.toStdString();
        } else if (file) {
            // Open, it is an ordinary descriptor: reads and writes wait for the disk.
            EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
            // O_ACCMODE keeps only the access-mode bits, so Append must give a write-only
            // descriptor, not a read-write one, and Read must give O_RDONLY.
            const int mode = ::fcntl(file->get(), F_GETFL) & O_ACCMODE;
            EXPECT_EQ(mode, c.access == Access::Read ? O_RDONLY : O_WRONLY);
        }
        // If opened() is false, not even a brief open of the refused target took place.
        if (watch) {
            EXPECT_FALSE(watch->opened());
        }
    }
    // Nothing took the place of what was refused.
    struct stat status = {};
    // lstat examines the directory entry itself, so this confirms the FIFO is still a FIFO after
    // the append cases and was not replaced by a regular file.
    ASSERT_EQ(::lstat(QFile::encodeName(path("fifo")).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    // The appending case opened this file without writing to it, so the unchanged "data" shows
    // that no open truncated it.
    EXPECT_EQ(readFile(path("file")), "data");
}

// Here open is called without the links argument, so the declared default applies to both the
// existing file and the missing one.
TEST(RegularFileOpen, AppendingWritesAtTheEndOfTheFileAndMakesAMissingOne)
{
    QTemporaryDir dir;
    const QString kept = dir.filePath(QStringLiteral("kept.log"));
    ASSERT_TRUE(writeFile(kept, "earlier\n"));
    const QString made = dir.filePath(QStringLiteral("made.log"));
    for (const QString &path : {kept, made}) {
        QString error;
        std::optional<FileDescriptor> file = RegularFile::open(path,
                                                               RegularFile::Access::Append,
                                                               &error);
        ASSERT_TRUE(file) << error.toStdString();
        ASSERT_TRUE(RegularFile::writeAll(file->get(), "later\n", &error)) << error.toStdString();
    }
    // Had the write gone to offset 0 instead of to the end, the kept file would read "later\nr\n",
    // with the tail of the earlier line left behind.
    EXPECT_EQ(readFile(kept), "earlier\nlater\n");
    EXPECT_EQ(readFile(made), "later\n");
}

// The disk runs full part-way through a write: what fitted is kept, and the reason is the
// system's own.
TEST(RegularFileWrite, AFullDiskGivesTheSystemsReason)
{
    // The test is skipped, not failed, when the small file system cannot be set up.
    SmallDisk disk("8k");
    if (!disk.ok())
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    QString error;
    const std::optional<FileDescriptor> file = RegularFile::open(disk.filePath(
                                                                         QStringLiteral("big.log")),
                                                                 RegularFile::Access::Append,
                                                                 &error);
    ASSERT_TRUE(file) << error.toStdString();
    // The size check below needs a result strictly between zero and 20000: part of the write
    // landed before the disk ran full, and that part stayed in the file.
    const QByteArray bytes(20000, 'x');
    EXPECT_FALSE(RegularFile::writeAll(file->get(), bytes, &error));
    // The error must equal the system's ENOSPC text exactly, with nothing added before or after
    // it.
    EXPECT_EQ(error, systemText(ENOSPC));
    const qint64 kept = QFile(disk.filePath(QStringLiteral("big.log"))).size();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, bytes.size());
}

} // namespace
