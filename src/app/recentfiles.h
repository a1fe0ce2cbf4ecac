#pragma once

#include "platform/constants.h"

#include <QStringList>

// The recent session files, oldest first in memory; stored most recent first under
// "AVR Recent Files", cut to the eight most recent only when stored.
class RecentFiles
{
public:
    static inline const QString &settingsKey = AppSettings::recentFiles;
    static constexpr int storedLimit = 8;

    void load();                      // from the user default
    void store();                     // cut to the limit, then write the user default
    void opened(const QString &path); // remove equal entries, append
    void add(const QString &path);    // append without removing, then store
    void clear() { m_files.clear(); } // nothing stored now
    const QStringList &files() const { return m_files; }

private:
    QStringList m_files;
};
