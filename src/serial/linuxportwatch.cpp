#include "linuxportwatch.h"

#include "serial/extraportmatches.h"
#include "serial/extraports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>

#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcPortWatch, "flashkit.portwatch", QtWarningMsg)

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
    // The reentrant form: the walk runs on a thread of its own.
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(QFile::encodeName(user).constData(),
                     &entry,
                     buffer.data(),
                     buffer.size(),
                     &found)
                != 0
        || !found)
        return QString();
    return QFile::decodeName(found->pw_dir) + rest;
}

// The names one pattern's walk has read so far, against its bound.
struct WalkBudget
{
    int names = 0;
    bool exceeded = false;
};

QStringList subfoldersMatching(const QString &folder, const QString &component, WalkBudget &budget)
{
    QStringList found;
    if (!hasWildcard(component)) {
        const QString path = FolderWatch::pathIn(folder, component);
        if (QFileInfo(path).isDir())
            found.append(path);
        return found;
    }
    // Read name by name, so a huge folder stops the walk at the bound rather than after it.
    const QByteArray folderName = QFile::encodeName(folder);
    DIR *dir = ::opendir(folderName.constData());
    if (!dir)
        return found;
    const QByteArray pattern = QFile::encodeName(component);
    while (const dirent *entry = ::readdir(dir)) {
        if (++budget.names > ExtraPorts::maxNamesPerPattern) {
            budget.exceeded = true;
            break;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0
            || ::fnmatch(pattern.constData(), name, FNM_PERIOD) != 0)
            continue;
        const QString path = FolderWatch::pathIn(folder, QFile::decodeName(name));
        if (entry->d_type == DT_DIR
            || ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
                && QFileInfo(path).isDir()))
            found.append(path);
    }
    ::closedir(dir);
    return found;
}

} // namespace

QList<FolderWatch::Entry> extraPortFolders(const QStringList &patterns, QStringList *refused)
{
    QList<FolderWatch::Entry> entries;
    int added = 0;
    const auto add = [&entries, &added](const FolderWatch::Entry &entry) {
        if (!entries.contains(entry)) {
            entries.append(entry);
            ++added;
        }
    };
    for (const QString &pattern : patterns) {
        // Everything this pattern adds is taken back if it goes beyond its bounds.
        const qsizetype before = entries.size();
        added = 0;
        WalkBudget budget;
        const auto refuse = [&] {
            entries.resize(before);
            if (refused && !refused->contains(pattern))
                refused->append(pattern);
        };
        if (ExtraPorts::recentlyRefused(pattern)) {
            refuse();
            continue;
        }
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
            if (added > ExtraPorts::maxFoldersPerPattern)
                break;
            if (last)
                break;
            QStringList next;
            for (const QString &folder : std::as_const(folders)) {
                next += subfoldersMatching(folder, component, budget);
                if (budget.exceeded || next.size() > ExtraPorts::maxFoldersPerPattern)
                    break;
            }
            if (budget.exceeded || next.size() > ExtraPorts::maxFoldersPerPattern) {
                budget.exceeded = true;
                break;
            }
            folders = next;
        }
        if (budget.exceeded || added > ExtraPorts::maxFoldersPerPattern) {
            ExtraPorts::noteRefused(pattern);
            refuse();
        }
    }
    return entries;
}

FolderLook FolderWalker::look(const QStringList &patterns, const QString &deviceFolder)
{
    FolderLook look;
    look.entries = extraPortFolders(patterns, &look.refused);
    if (!deviceFolder.isEmpty())
        look.entries.append({deviceFolder, QString(), false, false, true});
    // A link whose target goes away stays in place: watch the target itself, so that a pty
    // closed behind its link is a removal.
    const QList<SerialPort> extra = ExtraPorts::matching(patterns, &look.refused);
    for (const SerialPort &port : extra) {
        const QFileInfo link(port.path);
        if (!link.isSymLink())
            continue;
        const QFileInfo target(link.canonicalFilePath());
        if (target.fileName().isEmpty())
            continue;
        const FolderWatch::Entry entry{target.absolutePath(), target.fileName()};
        if (!look.entries.contains(entry))
            look.entries.append(entry);
    }
    return look;
}

FolderWalker::FolderWalker(std::shared_ptr<ExtraPortMatches> matches)
    : m_matches(std::move(matches))
{}

void FolderWalker::walk(quint64 generation,
                        quint64 ticket,
                        const QStringList &patterns,
                        const QString &deviceFolder)
{
    // Matched first: an enumeration may be waiting for these (the monitor's first one), and the
    // look's report may raise a port event whose enumeration reads them.
    const quint64 matchesGeneration = m_matches ? m_matches->publish(ticket,
                                                                     ExtraPorts::matching(patterns))
                                                : 0;
    FolderLook found = look(patterns, deviceFolder);
    found.matchesGeneration = matchesGeneration;
    emit looked(generation, found);
}

LinuxPortWatch::LinuxPortWatch()
    : LinuxPortWatch(Options{})
{}

LinuxPortWatch::LinuxPortWatch(Options options)
    : m_options(std::move(options))
{
    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(coalesceMilliseconds);
    connect(&m_coalesce, &QTimer::timeout, this, &LinuxPortWatch::updateFolders);
}

LinuxPortWatch::~LinuxPortWatch()
{
    stop();
    if (m_walkerThread) {
        // Not waited for: a look under way ends by itself, and its answer goes nowhere.
        connect(m_walkerThread, &QThread::finished, m_walker, &QObject::deleteLater);
        connect(m_walkerThread, &QThread::finished, m_walkerThread, &QObject::deleteLater);
        m_walkerThread->quit();
    }
}

void LinuxPortWatch::start()
{
    if (m_folders)
        return;
    m_folders = std::make_unique<FolderWatch>();
    connect(m_folders.get(), &FolderWatch::changed, this, [this](bool, bool devices) {
        m_deviceChangePending = m_deviceChangePending || devices;
        foldersChanged();
    });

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
    m_startUpdate = true;
    m_toldMatches = 0;
    updateFolders();
}

void LinuxPortWatch::shareMatches(std::shared_ptr<ExtraPortMatches> matches)
{
    m_matches = std::move(matches);
}

void LinuxPortWatch::stop()
{
    if (m_matches)
        m_matches->clear();
    // A look under way is for what is being stopped.
    ++m_generation;
    m_looking = false;
    m_lookAgain = false;
    m_coalesce.stop();
    m_deviceNotifier.reset();
    m_monitor.reset();
    m_udev.reset();
    m_folders.reset();
    m_entries.clear();
    m_deviceChangePending = false;
    m_deviceChangeInUpdate = false;
    m_watchDeviceFolder = false;
    m_source = DeviceSource::None;
}

void LinuxPortWatch::reloadPatterns()
{
    if (!m_folders)
        return;
    ExtraPorts::forgetRefusals();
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
    Udev::OpenMonitor opened = Udev::openMonitor(source, "tty", nullptr);
    if (opened.fd < 0)
        return false;
    const int fd = opened.fd;
    m_udev = std::move(opened.context);
    m_monitor = std::move(opened.monitor);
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
    if (!any)
        return;
    emit triggered();
    // A device that came or went may be what a link of an extra-port pattern points to: the
    // walker's matches are looked at again too, and their look raises an event of its own.
    if (!m_patterns.isEmpty())
        foldersChanged();
}

void LinuxPortWatch::foldersChanged()
{
    // A new link may point into a folder not watched yet (a simulator's pty in /dev/pts), and a
    // new folder may lie on a pattern's way: look again, once for a whole burst of changes.
    if (!m_coalesce.isActive()) {
        m_firstPendingChange.start();
        m_coalesce.start(coalesceMilliseconds);
        return;
    }
    const qint64 waited = m_firstPendingChange.elapsed();
    if (waited < longestCoalesceMilliseconds)
        m_coalesce.start(
                int(std::min<qint64>(coalesceMilliseconds, longestCoalesceMilliseconds - waited)));
}

void LinuxPortWatch::updateFolders()
{
    if (!m_folders)
        return;
    m_deviceChangeInUpdate = m_deviceChangeInUpdate || std::exchange(m_deviceChangePending, false);
    m_round = 0;
    if (m_looking) {
        m_lookAgain = true;
        return;
    }
    lookAgain();
}

void LinuxPortWatch::lookAgain()
{
    m_looking = true;
    ++m_looks;
    const QString deviceFolder = m_watchDeviceFolder ? m_options.deviceFolder : QString();
    if (m_patterns.isEmpty()) {
        // Nothing to walk: only the device folder.
        looked(m_generation, FolderWalker::look(m_patterns, deviceFolder));
        return;
    }
    if (!m_walkerThread) {
        m_walkerThread = new QThread;
        m_walkerThread->setObjectName(QStringLiteral("extra-port folders"));
        m_walker = new FolderWalker(m_matches);
        m_walker->moveToThread(m_walkerThread);
        connect(m_walker, &FolderWalker::looked, this, &LinuxPortWatch::looked);
        m_walkerThread->start();
    }
    const quint64 ticket = m_matches ? m_matches->lookStarted(m_patterns) : 0;
    QMetaObject::invokeMethod(
            m_walker,
            [walker = m_walker,
             generation = m_generation,
             ticket,
             patterns = m_patterns,
             deviceFolder] { walker->walk(generation, ticket, patterns, deviceFolder); },
            Qt::QueuedConnection);
}

void LinuxPortWatch::updateDone(const FolderLook &look)
{
    const bool startUpdate = std::exchange(m_startUpdate, false);
    // The extra ports an enumeration lists are the walker's matches: unless they changed, the
    // looks found nothing an enumeration would. Without shared matches, it cannot be known.
    const bool extrasMayHaveChanged = !m_patterns.isEmpty()
                                      && (look.matchesGeneration == 0
                                          || look.matchesGeneration != m_toldMatches);
    // A change in the device folder may be a port that only the device folder tells of. At start
    // the kernel's or udev's events were heard before the first enumeration, so only a machine
    // with neither needs the folder's word for what came before its watch was set.
    const bool deviceFolderChanged = std::exchange(m_deviceChangeInUpdate, false);
    const bool devicesMayHaveChanged = m_watchDeviceFolder
                                       && (deviceFolderChanged
                                           || (startUpdate
                                               && m_source == DeviceSource::DeviceFolder));
    m_toldMatches = look.matchesGeneration;
    if (extrasMayHaveChanged || devicesMayHaveChanged)
        emit triggered();
}

void LinuxPortWatch::looked(quint64 generation, const FolderLook &look)
{
    if (generation != m_generation || !m_folders)
        return;
    m_looking = false;
    for (const QString &pattern : look.refused) {
        if (!m_refused.contains(pattern))
            qCWarning(lcPortWatch).noquote() << ExtraPorts::refusalOf(pattern);
    }
    if (look.refused != m_refused) {
        m_refused = look.refused;
        emit patternsRefused(m_refused);
    }
    // Watch, then look again: a folder made (or a link's pty closed) between the look and the
    // watch would otherwise go unnoticed, as its event came before the watch did. Once a look
    // finds what is watched, every later change raises an event.
    constexpr int rounds = 8;
    // The monitor's first enumeration waited for the first look's matches: they are its baseline.
    if (m_startUpdate && m_toldMatches == 0)
        m_toldMatches = look.matchesGeneration;
    if (m_lookAgain) {
        m_lookAgain = false;
        m_round = 0;
    } else if (m_round > 0 && look.entries == m_entries) {
        updateDone(look);
        return;
    }
    m_entries = look.entries;
    m_folders->setEntries(look.entries);
    if (++m_round >= rounds) {
        // Still changing under our eyes: look again once the changes meanwhile have come in.
        emit triggered();
        foldersChanged();
        return;
    }
    lookAgain();
}
