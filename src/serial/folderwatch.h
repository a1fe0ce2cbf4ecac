#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

// Watches folders with inotify for entries that appear, vanish or are renamed, and reports only
// names that matter: each watched folder carries glob patterns for the names of interest, so the
// churn of a busy folder such as /tmp costs a read and no more.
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
        bool operator==(const Entry &) const = default;
    };

    explicit FolderWatch(QObject *parent = nullptr);
    ~FolderWatch() override;

    // False when inotify is not available.
    bool isValid() const { return m_fd >= 0; }
    // Replaces the watched set; folders that do not exist (or cannot be read) are left out.
    void setEntries(const QList<Entry> &entries);
    QStringList watchedFolders() const;

signals:
    // Names of interest changed; structural when the set of folders to watch may have changed
    // (a structural match, or a watched folder itself went away).
    void changed(bool structural);

private:
    void readEvents();

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Per watch descriptor: its folder and the entries that asked for it.
    QHash<int, QList<Entry>> m_byDescriptor;
};
