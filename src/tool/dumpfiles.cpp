#include "dumpfiles.h"

#include "platform/filedescriptor.h"
#include "tool/hexfilecheck.h"

#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// 0, or why not. rename() moves the directory entry itself: a symbolic link is moved, never
// followed.
int renameError(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray destination = QFile::encodeName(to);
    return std::rename(source.constData(), destination.constData()) == 0 ? 0 : errno;
}

QString cannotReplace(const QString &target, int error)
{
    return QStringLiteral("%1 could not be replaced (%2)")
            .arg(target, QString::fromLocal8Bit(std::strerror(error)));
}

// One dump name on its way to the new file, with what was done so it can be undone.
struct Placement
{
    QString target;
    QString fresh;
    QString aside;
    bool movedAside = false;
    bool placed = false;
};

// Why the entry at a path may not be replaced by a dump file, or nothing. Only a regular file (an
// old dump) or a link (replaced, never followed) may go; a folder, FIFO, socket or device is the
// user's or the system's.
QString notReplaceable(const QString &path, const QString &target)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    const mode_t type = status.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFLNK)
        return {};
    if (type == S_IFDIR)
        return cannotReplace(target, EISDIR);
    const char *kind = type == S_IFIFO                      ? "a FIFO"
                       : type == S_IFSOCK                   ? "a socket"
                       : type == S_IFCHR || type == S_IFBLK ? "a device"
                                                            : "not a regular file";
    return QStringLiteral("%1 could not be replaced (it is %2, not a file)")
            .arg(target, QLatin1String(kind));
}

QString place(Placement &placement)
{
    // Looked at before anything moves, and again once moved aside in case it changed meanwhile.
    if (QString problem = notReplaceable(placement.target, placement.target); !problem.isEmpty())
        return problem;
    const int asideError = renameError(placement.target, placement.aside);
    if (asideError == 0) {
        placement.movedAside = true;
        if (QString problem = notReplaceable(placement.aside, placement.target); !problem.isEmpty())
            return problem;
    } else if (asideError != ENOENT) {
        return cannotReplace(placement.target, asideError);
    }
    if (const int error = renameError(placement.fresh, placement.target); error != 0)
        return cannotReplace(placement.target, error);
    placement.placed = true;
    return {};
}

bool undo(const Placement &placement)
{
    // Moving the old entry back also takes the new file off the name in the same step.
    if (placement.movedAside)
        return renameError(placement.aside, placement.target) == 0;
    if (placement.placed)
        return ::unlink(QFile::encodeName(placement.target).constData()) == 0;
    return true;
}

// The names in an open folder (the descriptor stays open and ours).
QList<QByteArray> namesIn(int folderFd)
{
    QList<QByteArray> names;
    const int copy = ::dup(folderFd);
    if (copy < 0)
        return names;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

bool isRegularFileIn(int folderFd, const QByteArray &name)
{
    struct stat status;
    return ::fstatat(folderFd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISREG(status.st_mode);
}

// Removes one private folder if no program holds it and it holds nothing but avrdude's output.
void removeIfOrphaned(int dumpFolderFd, const QByteArray &name)
{
    struct stat status;
    if (::fstatat(dumpFolderFd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return;
    const FileDescriptor folder(::openat(dumpFolderFd,
                                         name.constData(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
        return; // in use by a running dump
    const QByteArray flash = QFile::encodeName(DumpFiles::flashName);
    const QByteArray eeprom = QFile::encodeName(DumpFiles::eepromName);
    const QList<QByteArray> names = namesIn(folder.get());
    // Anything else (a previous dump that could not be put back) keeps the folder as it is.
    for (const QByteArray &entry : names) {
        if ((entry != flash && entry != eeprom) || !isRegularFileIn(folder.get(), entry))
            return;
    }
    for (const QByteArray &entry : names)
        ::unlinkat(folder.get(), entry.constData(), 0);
    ::unlinkat(dumpFolderFd, name.constData(), AT_REMOVEDIR);
    // The lock goes with the descriptor, after the folder has gone.
}

void removeOrphans(const QString &folder)
{
    const FileDescriptor dumpFolder(
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dumpFolder.get() < 0)
        return;
    const QByteArray prefix = QFile::encodeName(DumpFiles::privatePrefix());
    for (const QByteArray &name : namesIn(dumpFolder.get())) {
        if (name.startsWith(prefix))
            removeIfOrphaned(dumpFolder.get(), name);
    }
}

// Opens and locks a freshly made private folder; -1 when another program's clean-up removed it
// before the lock was taken (the folder at its path is then not the one that was opened).
int lockFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    FileDescriptor folder(
            ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return -1;
    int locked;
    do
        locked = ::flock(folder.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    struct stat opened;
    struct stat named;
    if (locked != 0 || ::fstat(folder.get(), &opened) != 0 || ::lstat(name.constData(), &named) != 0
        || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return -1;
    return folder.release();
}

} // namespace

QString DumpFiles::privatePrefix()
{
    return QStringLiteral(".flashkit-dump-");
}

QString DumpFiles::namesProblem(const QString &folder)
{
    for (const QString &name : {flashName, eepromName}) {
        const QString target = joined(folder, name);
        if (QString problem = notReplaceable(target, target); !problem.isEmpty())
            return problem;
    }
    return {};
}

std::unique_ptr<DumpFiles> DumpFiles::create(const QString &folder, QString *error)
{
    removeOrphans(folder);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Same folder, so same file system: every move of the commit is a rename, never a copy.
        auto dir = std::make_unique<QTemporaryDir>(
                joined(folder, privatePrefix() + QStringLiteral("XXXXXX")));
        if (!dir->isValid()) {
            *error = dir->errorString();
            return nullptr;
        }
        const int lock = lockFolder(dir->path());
        if (lock < 0)
            continue;
        std::unique_ptr<DumpFiles> files(new DumpFiles);
        files->m_folder = folder;
        files->m_dir = std::move(dir);
        files->m_lock = lock;
        return files;
    }
    *error = QStringLiteral("the private folder was removed by another program as it was made");
    return nullptr;
}

DumpFiles::~DumpFiles()
{
    // The folder goes first: unlocked, it could be taken for an orphan.
    m_dir.reset();
    if (m_lock >= 0)
        ::close(m_lock);
}

QString DumpFiles::writingFolder() const
{
    return m_dir->path();
}

std::optional<DumpFiles::Failure> DumpFiles::commit()
{
    for (const QString &name : {flashName, eepromName}) {
        QString problem = HexFileCheck::problem(m_dir->filePath(name));
        if (!problem.isEmpty())
            return Failure{problem, {}};
    }
    // Each old entry is moved aside into the private folder before the new file takes its name,
    // and a failure undoes the moves in reverse, so both names end up new or as they were. Plain
    // renames rather than renameat2()'s exchange, which NFS and other file systems refuse.
    std::array<Placement, 2> placements;
    const std::array<QString, 2> names{flashName, eepromName};
    for (std::size_t i = 0; i < names.size(); ++i) {
        placements[i] = {joined(m_folder, names[i]),
                         m_dir->filePath(names[i]),
                         m_dir->filePath(QStringLiteral("previous ") + names[i])};
        const QString problem = place(placements[i]);
        if (problem.isEmpty())
            continue;
        bool restored = true;
        for (std::size_t j = i + 1; j-- > 0;)
            restored = undo(placements[j]) && restored;
        if (restored)
            return Failure{problem, {}};
        // What was moved aside must outlive this object rather than go with the private folder.
        m_dir->setAutoRemove(false);
        return Failure{problem, m_dir->path()};
    }
    return std::nullopt;
}
