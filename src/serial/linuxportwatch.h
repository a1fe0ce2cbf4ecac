#pragma once

#include "serial/folderwatch.h"
#include "serial/portwatch.h"
#include "serial/udevhandle.h"

#include <QStringList>

#include <memory>

class QSocketNotifier;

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

    DeviceSource deviceSource() const { return m_source; }
    // The folders watched for their entries (a folder above the one a pattern names is watched
    // for itself only, once that one exists).
    QStringList watchedFolders() const;
    // The inotify events the folder watch has read: what the folders cost in wake-ups.
    quint64 folderEventsRead() const;

private:
    bool startNetlink(const char *source);
    void readDeviceEvents();
    void foldersChanged();
    void updateFolders();
    QList<FolderWatch::Entry> wantedFolders() const;

    Options m_options;
    DeviceSource m_source = DeviceSource::None;
    bool m_watchDeviceFolder = false;
    QStringList m_patterns;
    Udev::Context m_udev;
    Udev::Monitor m_monitor;
    std::unique_ptr<QSocketNotifier> m_deviceNotifier;
    std::unique_ptr<FolderWatch> m_folders;
    // What the last look asked the folder watch for.
    QList<FolderWatch::Entry> m_entries;
};

// The folders to watch for these extra-port patterns: every existing folder that a pattern's
// leading components match (structural: a match there changes the folders below; for a plain
// name that is not a link, needed only until the folder below is watched), and the folders its
// last component is matched in. Patterns that are not absolute are skipped, as the enumeration
// skips them.
QList<FolderWatch::Entry> extraPortFolders(const QStringList &patterns);
