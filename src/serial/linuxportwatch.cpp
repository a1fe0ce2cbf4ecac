#include "linuxportwatch.h"

#include "serial/extraports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

namespace {

bool hasWildcard(const QString &component)
{
    return component.contains(QLatin1Char('*')) || component.contains(QLatin1Char('?'))
           || component.contains(QLatin1Char('['));
}

// "~" and "~user" as glob expands them; an unknown user leaves the pattern unusable.
QString expandTilde(const QString &pattern)
{
    if (!pattern.startsWith(QLatin1Char('~')))
        return pattern;
    const qsizetype slash = pattern.indexOf(QLatin1Char('/'));
    const QString user = pattern.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : pattern.mid(slash);
    if (user.isEmpty())
        return QDir::homePath() + rest;
    const passwd *entry = ::getpwnam(QFile::encodeName(user).constData());
    return entry ? QFile::decodeName(entry->pw_dir) + rest : QString();
}

QStringList subfoldersMatching(const QString &folder, const QString &component)
{
    QStringList found;
    if (!hasWildcard(component)) {
        const QString path = FolderWatch::pathIn(folder, component);
        if (QFileInfo(path).isDir())
            found.append(path);
        return found;
    }
    const QByteArray pattern = QFile::encodeName(component);
    const QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot
                                                     | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (::fnmatch(pattern.constData(), QFile::encodeName(name).constData(), FNM_PERIOD) == 0)
            found.append(FolderWatch::pathIn(folder, name));
    }
    return found;
}

} // namespace

QList<FolderWatch::Entry> extraPortFolders(const QStringList &patterns)
{
    QList<FolderWatch::Entry> entries;
    const auto add = [&entries](const FolderWatch::Entry &entry) {
        if (!entries.contains(entry))
            entries.append(entry);
    };
    for (const QString &pattern : patterns) {
        if (!pattern.startsWith(QLatin1Char('/')) && !pattern.startsWith(QLatin1Char('~')))
            continue;
        const QString expanded = expandTilde(pattern);
        const QStringList components = expanded.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!expanded.startsWith(QLatin1Char('/')) || components.isEmpty())
            continue;
        QStringList folders{QStringLiteral("/")};
        for (qsizetype i = 0; i < components.size(); ++i) {
            const bool last = i + 1 == components.size();
            const QString &component = components.at(i);
            for (const QString &folder : std::as_const(folders)) {
                // A plain name is followed into its folder and the folder holding it is only
                // needed while that one is missing. A wildcard may match a new folder at any
                // time, and a link may be pointed elsewhere, so their folders stay watched.
                const bool plain = !last && !hasWildcard(component)
                                   && !QFileInfo(FolderWatch::pathIn(folder, component))
                                               .isSymLink();
                add({folder, component, !last, plain});
            }
            if (last)
                break;
            QStringList next;
            for (const QString &folder : std::as_const(folders))
                next += subfoldersMatching(folder, component);
            folders = next;
        }
    }
    return entries;
}

LinuxPortWatch::LinuxPortWatch()
    : LinuxPortWatch(Options{})
{}

LinuxPortWatch::LinuxPortWatch(Options options)
    : m_options(std::move(options))
{}

LinuxPortWatch::~LinuxPortWatch()
{
    stop();
}

void LinuxPortWatch::start()
{
    if (m_folders)
        return;
    m_folders = std::make_unique<FolderWatch>();
    connect(m_folders.get(), &FolderWatch::changed, this, &LinuxPortWatch::foldersChanged);

    const bool daemonRuns = ::access(QFile::encodeName(m_options.udevControl).constData(), F_OK)
                            == 0;
    if (m_options.netlink && daemonRuns && startNetlink("udev")) {
        m_source = DeviceSource::UdevDaemon;
    } else {
        // Without a daemon the node may come from a container manager rather than the kernel,
        // so /dev is watched as well; both only cost a wake-up when something happens.
        m_watchDeviceFolder = true;
        m_source = m_options.netlink && startNetlink("kernel") ? DeviceSource::Kernel
                                                               : DeviceSource::DeviceFolder;
    }
    m_patterns = ExtraPorts::patterns();
    updateFolders();
}

void LinuxPortWatch::stop()
{
    m_deviceNotifier.reset();
    m_monitor.reset();
    m_udev.reset();
    m_folders.reset();
    m_entries.clear();
    m_watchDeviceFolder = false;
    m_source = DeviceSource::None;
}

void LinuxPortWatch::reloadPatterns()
{
    if (!m_folders)
        return;
    m_patterns = ExtraPorts::patterns();
    updateFolders();
}

QStringList LinuxPortWatch::watchedFolders() const
{
    return m_folders ? m_folders->watchedFolders() : QStringList();
}

quint64 LinuxPortWatch::folderEventsRead() const
{
    return m_folders ? m_folders->eventsRead() : 0;
}

bool LinuxPortWatch::startNetlink(const char *source)
{
    Udev::Context context(udev_new());
    if (!context)
        return false;
    Udev::Monitor monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (!monitor
        || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0
        || udev_monitor_enable_receiving(monitor.get()) < 0)
        return false;
    const int fd = udev_monitor_get_fd(monitor.get());
    if (fd < 0)
        return false;
    m_udev = std::move(context);
    m_monitor = std::move(monitor);
    m_deviceNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_deviceNotifier.get(),
            &QSocketNotifier::activated,
            this,
            &LinuxPortWatch::readDeviceEvents);
    return true;
}

void LinuxPortWatch::readDeviceEvents()
{
    // Drained completely: the notifier is level-triggered and would fire again at once.
    bool any = false;
    while (const Udev::Device device{udev_monitor_receive_device(m_monitor.get())})
        any = true;
    if (any)
        emit triggered();
}

void LinuxPortWatch::foldersChanged()
{
    // A new link may point into a folder not watched yet (a simulator's pty in /dev/pts), and a
    // new folder may lie on a pattern's way.
    updateFolders();
    emit triggered();
}

void LinuxPortWatch::updateFolders()
{
    if (!m_folders)
        return;
    // Watch, then look again: a folder made (or a link's pty closed) between the look and the
    // watch would otherwise go unnoticed, as its event came before the watch did. Once a look
    // finds what is watched, every later change raises an event.
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        const QList<FolderWatch::Entry> entries = wantedFolders();
        if (round > 0 && entries == m_entries)
            return;
        m_entries = entries;
        m_folders->setEntries(entries);
    }
    // Still changing under our eyes: look again once the events queued meanwhile are handled.
    QMetaObject::invokeMethod(this, &LinuxPortWatch::foldersChanged, Qt::QueuedConnection);
}

QList<FolderWatch::Entry> LinuxPortWatch::wantedFolders() const
{
    QList<FolderWatch::Entry> entries = extraPortFolders(m_patterns);
    if (m_watchDeviceFolder)
        entries.append({m_options.deviceFolder, QString()});
    // A link whose target goes away stays in place: watch the target itself, so that a pty
    // closed behind its link is a removal.
    const QList<SerialPort> extra = ExtraPorts::matching(m_patterns);
    for (const SerialPort &port : extra) {
        const QFileInfo link(port.path);
        if (!link.isSymLink())
            continue;
        const QFileInfo target(link.canonicalFilePath());
        if (target.fileName().isEmpty())
            continue;
        const FolderWatch::Entry entry{target.absolutePath(), target.fileName()};
        if (!entries.contains(entry))
            entries.append(entry);
    }
    return entries;
}
