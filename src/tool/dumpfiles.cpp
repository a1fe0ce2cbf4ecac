#include "dumpfiles.h"

#include "tool/hexfilecheck.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

} // namespace

std::unique_ptr<DumpFiles> DumpFiles::create(const QString &folder, QString *error)
{
    // Same folder, so same file system: the final rename replaces the old dump in one step.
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

QString DumpFiles::commit()
{
    for (const QString &name : {flashName, eepromName}) {
        QString problem = HexFileCheck::problem(m_dir->filePath(name));
        if (!problem.isEmpty())
            return problem;
    }
    for (const QString &name : {flashName, eepromName}) {
        // rename() replaces whatever is at the name, a symbolic link included, without following
        // it.
        const QString target = joined(m_folder, name);
        if (std::rename(QFile::encodeName(m_dir->filePath(name)).constData(),
                        QFile::encodeName(target).constData())
            != 0)
            return QStringLiteral("%1 could not be replaced (%2)")
                    .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return {};
}
