#pragma once

#include "serial/folderwatch.h"
#include "serial/portwatch.h"
#include "serial/udevhandle.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <memory>

class ExtraPortMatches;
class QSocketNotifier;
class QThread;

// What a look at the extra-port patterns' folders found: the folders to watch, and the patterns
// refused for costing more than a pattern may.
struct FolderLook
{
    QList<FolderWatch::Entry> entries;
    QStringList refused;
    // The generation of the extra-port matches this look published; 0 when it published none.
    quint64 matchesGeneration = 0;
};

// Looks at the folders on a thread of its own, so that no walk of the tree holds up the window.
class FolderWalker : public QObject
{
    Q_OBJECT

public:
    // The look for these patterns (and the device folder, unless empty).
    static FolderLook look(const QStringList &patterns, const QString &deviceFolder);
    // With matches, each walk also matches the patterns and publishes the ports under `ticket`,
    // before the look is reported.
    explicit FolderWalker(std::shared_ptr<ExtraPortMatches> matches = {});
    void walk(quint64 generation,
              quint64 ticket,
              const QStringList &patterns,
              const QString &deviceFolder);

signals:
    void looked(quint64 generation, const FolderLook &look);

private:
    std::shared_ptr<ExtraPortMatches> m_matches;
};

// The hot-plug hints of Linux: udev's tty events (or, where no udev daemon runs, the kernel's own
// events and a watch on /dev), plus watches on the folders that the extra-port patterns name.
class LinuxPortWatch : public PortWatch
{
    Q_OBJECT

public:
    enum class DeviceSource { None, UdevDaemon, Kernel, DeviceFolder };

    struct Options
    {
        // Present while a udev daemon runs; without one, udev-source events never arrive.
        QString udevControl = QStringLiteral("/run/udev/control");
        // False skips the netlink sources, as where they are refused.
        bool netlink = true;
        QString deviceFolder = QStringLiteral("/dev");
    };

    LinuxPortWatch();
    explicit LinuxPortWatch(Options options);
    ~LinuxPortWatch() override;

    void start() override;
    void stop() override;
    void reloadPatterns() override;
    // Every look at the folders also matches the patterns on the walker's thread and publishes
    // the ports here, for the registry to read instead of walking on the main thread. Set before
    // start().
    void shareMatches(std::shared_ptr<ExtraPortMatches> matches);

    DeviceSource deviceSource() const { return m_source; }
    // The folders watched for their entries (a folder above the one a pattern names is watched
    // for itself only, once that one exists).
    QStringList watchedFolders() const;
    // The inotify events the folder watch has read: what the folders cost in wake-ups.
    quint64 folderEventsRead() const;
    // Looks at the folders made so far (each walks the patterns' folders once).
    quint64 folderLooks() const { return m_looks; }
    // The patterns not used for costing more than a pattern may.
    QStringList refusedPatterns() const { return m_refused; }

    // Changes are looked at once none has come for this long, but no later than the longest
    // wait after the first of them, so a steady churn is looked at twice a second.
    static constexpr int coalesceMilliseconds = 25;
    static constexpr int longestCoalesceMilliseconds = 500;

private:
    bool startNetlink(const char *source);
    void readDeviceEvents();
    void foldersChanged();
    void updateFolders();
    void lookAgain();
    void looked(quint64 generation, const FolderLook &look);
    // The looks of one update agree: the monitor is told when they may have found a change.
    void updateDone(const FolderLook &look);

    Options m_options;
    DeviceSource m_source = DeviceSource::None;
    bool m_watchDeviceFolder = false;
    QStringList m_patterns;
    std::shared_ptr<ExtraPortMatches> m_matches;
    Udev::Context m_udev;
    Udev::Monitor m_monitor;
    std::unique_ptr<QSocketNotifier> m_deviceNotifier;
    std::unique_ptr<FolderWatch> m_folders;
    // What the last look asked the folder watch for.
    QList<FolderWatch::Entry> m_entries;

    // Folder changes are gathered for coalesceMilliseconds, then looked at on the walker's thread:
    // one look at a time, and the watch-then-look-again rounds of one update.
    QTimer m_coalesce;
    QElapsedTimer m_firstPendingChange;
    QThread *m_walkerThread = nullptr;
    FolderWalker *m_walker = nullptr;
    quint64 m_generation = 0;
    bool m_looking = false;
    bool m_lookAgain = false;
    int m_round = 0;
    // The update that start() began.
    bool m_startUpdate = false;
    // The device folder changed: since the last update began, and during the current one.
    bool m_deviceChangePending = false;
    bool m_deviceChangeInUpdate = false;
    // The generation of the matches the monitor last enumerated with: at start, those of the
    // first look (its baseline waited for them); then those of each update it was told of.
    quint64 m_toldMatches = 0;
    quint64 m_looks = 0;
    QStringList m_refused;
};

// The folders to watch for these extra-port patterns: every existing folder that a pattern's
// leading components match (structural: a match there changes the folders below; for a plain
// name that is not a link, needed only until the folder below is watched), and the folders its
// last component is matched in. Patterns that are not absolute are skipped, as the enumeration
// skips them.
// A pattern that would watch more folders or read more names than ExtraPorts allows gives no
// folders and is added to `refused`.
QList<FolderWatch::Entry> extraPortFolders(const QStringList &patterns,
                                           QStringList *refused = nullptr);
