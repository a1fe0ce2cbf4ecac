#include "dumpfiles.h"

#include "tool/hexfilecheck.h"

#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

QString place(Placement &placement)
{
    const int asideError = renameError(placement.target, placement.aside);
    if (asideError == 0) {
        placement.movedAside = true;
        // A folder at a dump name is the user's, not an old dump: it is put back, not replaced.
        struct stat status;
        if (::lstat(QFile::encodeName(placement.aside).constData(), &status) == 0
            && S_ISDIR(status.st_mode))
            return cannotReplace(placement.target, EISDIR);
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

} // namespace

std::unique_ptr<DumpFiles> DumpFiles::create(const QString &folder, QString *error)
{
    // Same folder, so same file system: every move of the commit is a rename, never a copy.
    auto dir = std::make_unique<QTemporaryDir>(
            joined(folder, QStringLiteral(".flashkit-dump-XXXXXX")));
    if (!dir->isValid()) {
        *error = dir->errorString();
        return nullptr;
    }
    std::unique_ptr<DumpFiles> files(new DumpFiles);
    files->m_folder = folder;
    files->m_dir = std::move(dir);
    return files;
}

DumpFiles::~DumpFiles() = default;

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
