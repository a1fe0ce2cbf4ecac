#pragma once

#include "platform/constants.h"

#include <QString>

#include <memory>
#include <optional>

class QTemporaryDir;

// The two files of a memory dump. avrdude writes them into a private folder made inside the dump
// folder (so a link planted at a dump name is never followed, and a cut-off file never replaces a
// good one); they take the dump names only once both check out as complete Intel hex, and then
// both or neither. Only a regular file or a link at a dump name is replaced; a folder, FIFO, socket
// or device there refuses the commit.
//
// The private folder is locked (flock) for as long as this object lives. A program killed before
// it could remove its folder leaves it unlocked, and the next dump into the same folder removes
// such orphans; a folder another program still holds, or one that keeps part of a previous dump,
// is left alone.
class DumpFiles
{
public:
    inline static const QString &flashName = Literals::flashDumpName;
    inline static const QString &eepromName = Literals::eepromDumpName;

    // Why a commit did not happen.
    struct Failure
    {
        QString problem;
        // Empty when the previous dump is back under its names as it was. Otherwise part of it
        // could not be put back, and this is the private folder that keeps it.
        QString keptIn;
    };

    // Why the dump names in folder cannot take a dump (a folder, FIFO, socket or device stands at
    // one), or an empty text. Checked before the chip is read, so that nothing is read for
    // nothing, and again by the commit, since the names may change while the chip is read.
    static QString namesProblem(const QString &folder);
    // Nothing, with the reason, when no private folder can be made in the dump folder.
    static std::unique_ptr<DumpFiles> create(const QString &folder, QString *error);
    // The name every private folder starts with.
    static QString privatePrefix();
    ~DumpFiles(); // removes the private folder with whatever is left in it, unless it keeps a dump

    QString folder() const { return m_folder; }
    // Where avrdude is told to write: the private folder.
    QString writingFolder() const;

    // Checks both files and gives them the dump names: both take their names, or both names keep
    // what they had (nothing, a file or a link). Nothing on success.
    std::optional<Failure> commit();

private:
    DumpFiles() = default;

    QString m_folder;
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_lock = -1; // the private folder, open and locked
};
