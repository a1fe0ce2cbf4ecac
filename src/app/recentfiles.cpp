/*
 * Keeps recent file paths in memory oldest first and writes them to QSettings most recent first,
 * reversing the order on each load and store; store() also trims the oldest entries beyond
 * storedLimit.
 */
#include "recentfiles.h"

#include <QSettings>

void RecentFiles::load()
{
    m_files.clear();
    const QVariant value = QSettings().value(settingsKey);
    if (!value.canConvert<QStringList>())
        return;
    const QStringList stored = value.toStringList();
    for (auto it = stored.crbegin(); it != stored.crend(); ++it)
        m_files.append(*it);
}

void RecentFiles::store()
{
    while (m_files.size() > storedLimit)
        m_files.removeFirst();
    QStringList mostRecentFirst;
    for (auto it = m_files.crbegin(); it != m_files.crend(); ++it)
        mostRecentFirst.append(*it);
    QSettings().setValue(settingsKey, mostRecentFirst);
}

void RecentFiles::opened(const QString &path)
{
    // Removing earlier copies moves a reopened path to the newest end; nothing is written until
    // store() is called.
    m_files.removeAll(path);
    m_files.append(path);
}

void RecentFiles::add(const QString &path)
{
    m_files.append(path);
    store();
}
