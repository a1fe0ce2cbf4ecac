#pragma once

#include "platform/constants.h"

#include <QString>

#include <memory>

class QTemporaryDir;

// The two files of a memory dump. avrdude writes them into a private folder made inside the dump
// folder (so a link planted at a dump name is never followed, and a cut-off file never replaces a
// good one); they take the dump names only once both check out as complete Intel hex.
class DumpFiles
{
public:
    inline static const QString &flashName = Literals::flashDumpName;
    inline static const QString &eepromName = Literals::eepromDumpName;

    // Nothing, with the reason, when no private folder can be made in the dump folder.
    static std::unique_ptr<DumpFiles> create(const QString &folder, QString *error);
    ~DumpFiles(); // removes the private folder with whatever is left in it

    QString folder() const { return m_folder; }
    // Where avrdude is told to write: the private folder.
    QString writingFolder() const;

    // Checks both files and renames them over the dump names. Empty on success; otherwise why
    // not, and the previous dump is left as it was.
    QString commit();

private:
    DumpFiles() = default;
    QString m_folder;
    std::unique_ptr<QTemporaryDir> m_dir;
};
