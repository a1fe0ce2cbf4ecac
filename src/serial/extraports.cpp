/*
 * Matches the user's extra-port glob patterns to character devices. glob is driven through its
 * alternative folder functions, so each pattern's walk is counted and cut off at its bounds. A
 * pattern over its bounds is held process-wide for a while and not walked meanwhile. Matches sort
 * in natural order within a pattern, a path is listed once across patterns, and each port is named
 * after its file name.
 */
#include "extraports.h"

#include "serial/devicenode.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include <cerrno>

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

namespace {

// Frees glob's own allocations before the glob_t itself, for use with unique_ptr.
struct GlobDeleter
{
    void operator()(glob_t *result) const
    {
        globfree(result);
        delete result;
    }
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Byte order, except that runs of digits compare by value, so ports numbered past 9 stay in
// numeric order. Independent of the locale, unlike glob's own sorting.
bool naturalLess(std::string_view a, std::string_view b)
{
    // i and j advance separately, because digit runs of different lengths are consumed as one step
    // each.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            std::string_view numberA = a.substr(i, endA - i);
            std::string_view numberB = b.substr(j, endB - j);
            // A run of only zeros trims to empty, so "0" and "00" tie on value and are then
            // ordered by length.
            const auto trim = [](std::string_view number) {
                const std::size_t first = number.find_first_not_of('0');
                return first == std::string_view::npos ? std::string_view() : number.substr(first);
            };
            const std::string_view valueA = trim(numberA);
            const std::string_view valueB = trim(numberB);
            // With leading zeros dropped, the longer number is the larger: "12" comes after "9"
            // because it has two digits to one.
            if (valueA.size() != valueB.size())
                return valueA.size() < valueB.size();
            if (valueA != valueB)
                return valueA < valueB;
            if (numberA.size() != numberB.size()) // "07" and "7": fewer zeros first
                return numberA.size() < numberB.size();
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One string ran out; the one with fewer characters left is a prefix of the other and sorts
    // first, so "ttyV" comes before "ttyV1".
    return a.size() - i < b.size() - j;
}

// The cost of the glob running on this thread; glob's folder callbacks take no context.
struct GlobBudget
{
    int folders = 0;
    int names = 0;
    bool exceeded = false;
};
// glob hands its callbacks no user data, so they reach the budget of the glob in progress through
// this per-thread pointer, set only around the call.
thread_local GlobBudget *currentBudget = nullptr;
thread_local quint64 foldersOpenedHere = 0;

void *openFolder(const char *path)
{
    ++foldersOpenedHere;
    GlobBudget &budget = *currentBudget;
    // Once over the bound, every further open fails too; without GLOB_ERR glob carries on past a
    // failed folder, and the exceeded flag discards the whole result afterwards.
    if (budget.exceeded || ++budget.folders > ExtraPorts::maxFoldersPerPattern) {
        budget.exceeded = true;
        errno = EACCES;
        return nullptr;
    }
    return ::opendir(path);
}

dirent *readFolder(void *folder)
{
    GlobBudget &budget = *currentBudget;
    // A null entry ends this folder's listing as if it were exhausted.
    if (budget.exceeded || ++budget.names > ExtraPorts::maxNamesPerPattern) {
        budget.exceeded = true;
        return nullptr;
    }
    return ::readdir(static_cast<DIR *>(folder));
}

void closeFolder(void *folder)
{
    ::closedir(static_cast<DIR *>(folder));
}

// The paths matching the pattern, or nothing with `exceeded` set when matching it would cost
// more than a pattern may.
std::vector<std::string> globPaths(const QString &pattern, bool *exceeded)
{
    std::vector<std::string> paths;
    const QByteArray encoded = QFile::encodeName(pattern);
    std::unique_ptr<glob_t, GlobDeleter> result(new glob_t{});
    result->gl_opendir = openFolder;
    result->gl_readdir = readFolder;
    result->gl_closedir = closeFolder;
    result->gl_lstat = [](const char *path, struct stat *status) {
        return ::lstat(path, status);
    };
    result->gl_stat = [](const char *path, struct stat *status) {
        return ::stat(path, status);
    };
    GlobBudget budget;
    currentBudget = &budget;
    // GLOB_NOSORT because naturalLess sorts below; GLOB_ALTDIRFUNC makes glob use the callbacks
    // set above.
    const int status = ::glob(encoded.constData(),
                              GLOB_NOSORT | GLOB_TILDE | GLOB_ALTDIRFUNC,
                              nullptr,
                              result.get());
    currentBudget = nullptr;
    *exceeded = budget.exceeded;
    // A pattern that matches nothing gives a nonzero status too, and so an empty list.
    if (status != 0 || budget.exceeded)
        return paths;
    paths.reserve(result->gl_pathc);
    for (std::size_t i = 0; i < result->gl_pathc; ++i)
        paths.emplace_back(result->gl_pathv[i]);
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        return naturalLess(a, b);
    });
    return paths;
}

// Deadlines per refused pattern, shared across threads, hence the mutex.
struct RecentRefusals
{
    std::mutex mutex;
    QHash<QString, QDeadlineTimer> until;
};

RecentRefusals &recentRefusals()
{
    static RecentRefusals refusals;
    return refusals;
}

} // namespace

namespace ExtraPorts {

quint64 foldersOpenedOnThisThread()
{
    return foldersOpenedHere;
}

bool recentlyRefused(const QString &pattern)
{
    RecentRefusals &r = recentRefusals();
    std::lock_guard lock(r.mutex);
    // An expired entry stays in the map but no longer counts.
    const auto found = r.until.constFind(pattern);
    return found != r.until.cend() && !found->hasExpired();
}

void noteRefused(const QString &pattern)
{
    RecentRefusals &r = recentRefusals();
    std::lock_guard lock(r.mutex);
    // Inserting a pattern again restarts its hold.
    r.until.insert(pattern, QDeadlineTimer(refusalHoldMilliseconds));
}

void forgetRefusals()
{
    RecentRefusals &r = recentRefusals();
    std::lock_guard lock(r.mutex);
    r.until.clear();
}

QStringList patterns()
{
    QStringList result;
    const auto add = [&result](const QString &pattern) {
        const QString trimmed = pattern.trimmed();
        if (!trimmed.isEmpty())
            result.append(trimmed);
    };
    // Settings come before the environment, which fixes the order matching lists the ports in.
    const QStringList stored = QSettings().value(settingsKey).toStringList();
    for (const QString &pattern : stored)
        add(pattern);
    // The variable splits on ':'; empty pieces are skipped here, and blank ones by add.
    const QStringList fromEnvironment = qEnvironmentVariable(environmentVariable)
                                                .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &pattern : fromEnvironment)
        add(pattern);
    return result;
}

QString refusalOf(const QString &pattern)
{
    return QStringLiteral("the extra-port pattern \u201c%1\u201d is not used: it would watch more "
                          "than %2 folders or read more than %3 names")
            .arg(pattern)
            .arg(maxFoldersPerPattern)
            .arg(maxNamesPerPattern);
}

QList<SerialPort> matching(const QStringList &patterns, QStringList *refused)
{
    QList<SerialPort> ports;
    QSet<QString> listed;
    for (const QString &pattern : patterns) {
        // A relative pattern would depend on whatever folder the program was started in.
        if (!pattern.startsWith(QLatin1Char('/')) && !pattern.startsWith(QLatin1Char('~')))
            continue;
        // A pattern still on hold is reported as refused without a glob.
        bool exceeded = recentlyRefused(pattern);
        const std::vector<std::string> paths = exceeded ? std::vector<std::string>()
                                                        : globPaths(pattern, &exceeded);
        if (exceeded) {
            noteRefused(pattern);
            if (refused && !refused->contains(pattern))
                refused->append(pattern);
        }
        for (const std::string &path : paths) {
            // Only absolute results naming a character device, directly or through links, are
            // kept.
            if (path.empty() || path.front() != '/' || !isCharacterDevice(path.c_str()))
                continue;
            const QString decoded = QFile::decodeName(path.c_str());
            // Compared by decoded path: a later pattern's match of a path already listed adds
            // nothing, and the first pattern keeps its place.
            if (listed.contains(decoded))
                continue;
            listed.insert(decoded);
            const qsizetype slash = decoded.lastIndexOf(QLatin1Char('/'));
            // The name is what follows the last slash: "/dev/pts/3" gives name "3", with the full
            // path kept.
            ports.append({decoded.mid(slash + 1), decoded});
        }
    }
    return ports;
}

} // namespace ExtraPorts
