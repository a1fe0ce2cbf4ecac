// Committing a dump in a real folder: both names take the new files, or both keep what they had,
// whatever stands at them (nothing, an old file, a link, a folder of the user's).
#include "qtprinters.h"

#include "tool/dumpfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>

namespace {

enum class Entry { Absent, File, Link, Folder };

const QByteArray newFlash = ":0400000001020304F2\n:00000001FF\n";
const QByteArray newEeprom = ":02000000ABCD86\n:00000001FF\n";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A dump folder beside a file that links at the dump names point to.
class DumpFolder
{
public:
    DumpFolder()
    {
        QDir(m_root.path()).mkpath(QStringLiteral("dumps"));
        writeFile(victim(), "precious\n");
    }

    QString dumps() const { return m_root.filePath(QStringLiteral("dumps")); }
    QString victim() const { return m_root.filePath(QStringLiteral("victim.txt")); }
    QString path(const QString &name) const { return dumps() + u'/' + name; }

    bool plant(const QString &name, Entry entry) const
    {
        switch (entry) {
        case Entry::Absent:
            return true;
        case Entry::File:
            return writeFile(path(name), "old dump " + name.toUtf8());
        case Entry::Link:
            return QFile::link(victim(), path(name));
        case Entry::Folder:
            return QDir().mkpath(path(name)) && writeFile(path(name) + "/notes.txt", "mine\n");
        }
        return false;
    }

    // What stands at a name, links not followed.
    QString state(const QString &name) const
    {
        const QFileInfo info(path(name));
        if (info.isSymLink())
            return QStringLiteral("link to ") + info.symLinkTarget();
        if (info.isDir())
            return QStringLiteral("folder holding ")
                   + QDir(info.filePath()).entryList(QDir::Files).join(u',');
        if (info.exists())
            return QStringLiteral("file ") + QString::fromUtf8(readFile(info.filePath()));
        return QStringLiteral("nothing");
    }

    QStringList entries() const
    {
        return QDir(dumps()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                       | QDir::System);
    }

private:
    QTemporaryDir m_root;
};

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
            {"a cut-off EEPROM dump",
             Entry::File,
             Entry::Link,
             newEeprom.left(20),
             eeprom + " is cut off"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DumpFolder folder;
        ASSERT_TRUE(folder.plant(flash, c.flash) && folder.plant(eeprom, c.eeprom));
        const QString flashBefore = folder.state(flash);
        const QString eepromBefore = folder.state(eeprom);

        std::unique_ptr<DumpFiles> files = writtenDump(folder, c.eepromDump);
        ASSERT_TRUE(files);
        const std::optional<DumpFiles::Failure> failure = files->commit();
        files.reset();

        if (c.problem.isEmpty()) {
            EXPECT_FALSE(failure) << failure->problem.toStdString();
            EXPECT_EQ(folder.state(flash), "file " + newFlash);
            EXPECT_EQ(folder.state(eeprom), "file " + newEeprom);
        } else if (!failure) {
            ADD_FAILURE() << "the commit succeeded";
        } else {
            EXPECT_TRUE(failure->problem.contains(c.problem)) << failure->problem.toStdString();
            EXPECT_EQ(failure->keptIn, QString());
            EXPECT_EQ(folder.state(flash), flashBefore);
            EXPECT_EQ(folder.state(eeprom), eepromBefore);
        }
        EXPECT_EQ(readFile(folder.victim()), "precious\n");
        // The private folder is gone, with whatever was moved aside into it.
        QStringList present;
        for (const QString &name : {eeprom, flash}) {
            if (folder.state(name) != "nothing")
                present << name;
        }
        EXPECT_EQ(folder.entries(), present);
    }
}

// A name the kernel will not move (a mount point): the flash name gets its old file back.
TEST(DumpCommit, BusyEepromNameLeavesTheFlashFileAsItWas)
{
    const DumpFolder folder;
    ASSERT_TRUE(folder.plant(DumpFiles::flashName, Entry::File)
                && folder.plant(DumpFiles::eepromName, Entry::File));
    const QByteArray eepromPath = QFile::encodeName(folder.path(DumpFiles::eepromName));
    if (::mount(QFile::encodeName(folder.victim()).constData(),
                eepromPath.constData(),
                nullptr,
                MS_BIND,
                nullptr)
        != 0)
        GTEST_SKIP() << "a file cannot be bind-mounted here (needs root)";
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
    EXPECT_EQ(folder.state(DumpFiles::eepromName), "file precious\n");
    EXPECT_EQ(folder.entries(), (QStringList{DumpFiles::eepromName, DumpFiles::flashName}));
}

} // namespace
