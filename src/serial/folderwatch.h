#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

// Watches folders with inotify for entries that appear, vanish or are renamed, and reports only
// names that matter: each watched folder carries glob patterns for the names of interest, and a
// folder on the way to another is watched for its entries only while that one cannot be, so the
// churn of a busy folder such as /tmp costs nothing once the folder below it exists.
class FolderWatch : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        QString folder;
        // A glob for the entry names of interest; empty means every name.
        QString names;
        // A match changes which folders should be watched (a folder on the way to the ports).
        bool structural = false;
        // A folder on the way whose next folder, folder/names (a plain name), is watched in its
        // place whenever it can be: this one is then watched only for being moved or removed.
        bool untilBelowWatched = false;
        // The folder of the device nodes: a match may be a port that only this folder tells of.
        bool devices = false;
        bool operator==(const Entry &) const = default;
    };

    // folder/name, as the walk to a pattern's folder spells it: an entry's folder below is
    // recognised by this exact text.
    static QString pathIn(const QString &folder, const QString &name);

    explicit FolderWatch(QObject *parent = nullptr);
    ~FolderWatch() override;

    // False when inotify is not available.
    bool isValid() const { return m_fd >= 0; }
    // Replaces the watched set; folders that do not exist (or cannot be read) are left out.
    void setEntries(const QList<Entry> &entries);
    // The folders watched for their entries; folders watched only for themselves are not listed.
    QStringList watchedFolders() const;
    // Every inotify event read so far, relevant or not: each one is work a wake-up brought.
    quint64 eventsRead() const { return m_eventsRead; }

signals:
    // Names of interest changed; structural when the set of folders to watch may have changed
    // (a structural match, or a watched folder itself went away); devices when a device entry
    // matched, or when what changed is not known (an overflow, a watched folder gone).
    void changed(bool structural, bool devices);

private:
    void readEvents();

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Per watch descriptor: the entries it is watched for (none: watched for itself only).
    QHash<int, QList<Entry>> m_byDescriptor;
    quint64 m_eventsRead = 0;
};
