#include "folderwatch.h"

#include <QFile>
#include <QSet>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <fnmatch.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr uint32_t selfMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t entriesMask = selfMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

bool matches(const FolderWatch::Entry &entry, const char *name)
{
    if (entry.names.isEmpty())
        return true;
    // FNM_PERIOD as glob does it: "*" does not match a leading dot.
    return ::fnmatch(QFile::encodeName(entry.names).constData(), name, FNM_PERIOD) == 0;
}

qsizetype depthOf(const QString &folder)
{
    return folder.split(QLatin1Char('/'), Qt::SkipEmptyParts).size();
}

} // namespace

QString FolderWatch::pathIn(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

FolderWatch::FolderWatch(QObject *parent)
    : QObject(parent)
    , m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &FolderWatch::readEvents);
}

FolderWatch::~FolderWatch()
{
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void FolderWatch::setEntries(const QList<Entry> &entries)
{
    if (m_fd < 0)
        return;
    // Deeper folders first: a folder on the way needs its entries watched only when the folder
    // below it got no watch (missing, gone meanwhile or unreadable), so that one is tried first.
    QList<Entry> ordered = entries;
    std::stable_sort(ordered.begin(), ordered.end(), [](const Entry &a, const Entry &b) {
        return depthOf(a.folder) > depthOf(b.folder);
    });
    QSet<QString> watched;
    QHash<int, uint32_t> masks;
    QHash<int, QList<Entry>> wanted;
    for (const Entry &entry : std::as_const(ordered)) {
        const bool belowWatched = entry.untilBelowWatched
                                  && watched.contains(pathIn(entry.folder, entry.names));
        // Still watched for itself: a folder above that is moved away or removed takes the
        // pattern's folder with it, and nothing below would tell.
        const uint32_t mask = belowWatched ? selfMask : entriesMask;
        const QByteArray path = QFile::encodeName(entry.folder);
        // The same folder (or the same inode under two names) gives back its descriptor, and
        // the mask replaces the one it had, which may have been wider a moment ago.
        const int wd = ::inotify_add_watch(m_fd, path.constData(), mask);
        if (wd < 0)
            continue;
        uint32_t &given = masks[wd];
        if ((given | mask) != mask)
            ::inotify_add_watch(m_fd, path.constData(), given | mask);
        given |= mask;
        watched.insert(entry.folder);
        QList<Entry> &list = wanted[wd];
        if (!belowWatched && !list.contains(entry))
            list.append(entry);
    }
    for (auto it = m_byDescriptor.cbegin(); it != m_byDescriptor.cend(); ++it) {
        if (!wanted.contains(it.key()))
            ::inotify_rm_watch(m_fd, it.key());
    }
    m_byDescriptor = wanted;
}

QStringList FolderWatch::watchedFolders() const
{
    QSet<QString> folders;
    for (const QList<Entry> &list : m_byDescriptor)
        for (const Entry &entry : list)
            folders.insert(entry.folder);
    QStringList sorted(folders.cbegin(), folders.cend());
    sorted.sort();
    return sorted;
}

void FolderWatch::readEvents()
{
    bool relevant = false;
    bool structural = false;
    bool devices = false;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            break;
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            ++m_eventsRead;
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = structural = devices = true;
                continue;
            }
            const auto found = m_byDescriptor.constFind(event->wd);
            if (found == m_byDescriptor.cend())
                continue;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                relevant = structural = devices = true;
                if (event->mask & IN_IGNORED)
                    m_byDescriptor.remove(event->wd);
                continue;
            }
            const char *name = event->len > 0 ? event->name : "";
            for (const Entry &entry : *found) {
                if (matches(entry, name)) {
                    relevant = true;
                    structural = structural || entry.structural;
                    devices = devices || entry.devices;
                }
            }
        }
    }
    if (relevant)
        emit changed(structural, devices);
}
