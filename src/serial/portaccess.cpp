/*
 * Decides, without opening the device, whether the effective user may read and write a serial
 * device, and if not, builds the alert that says why. check() first stats the path, then asks the
 * AccessCheck (by default effectiveAccess) for an errno value. Only EACCES or EPERM lead to a
 * refusal. The device's group, and whether the group database lists the user in it, then choose
 * one of three explanations.
 */
#include "portaccess.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct GroupFacts
{
    QString name;
    bool listsUser = false; // the user is a member in the group database
};

// The name falls back to the group's number when the group cannot be found. listsUser is set when
// the group is the effective user's primary group or names the user among its members.
GroupFacts groupFacts(gid_t gid)
{
    GroupFacts facts{QString::number(gid), false};
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    group entry{};
    group *found = nullptr;
    // The buffer doubles while the lookup reports ERANGE, from 16384 bytes (or the sysconf hint)
    // up to 1 MiB. If it is still too small there, found stays null and the numeric name is kept.
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return facts;
    facts.name = QString::fromLocal8Bit(found->gr_name);

    std::vector<char> userBuffer(16384);
    passwd user{};
    passwd *me = nullptr;
    if (::getpwuid_r(::geteuid(), &user, userBuffer.data(), userBuffer.size(), &me) != 0 || !me)
        return facts;
    if (me->pw_gid == gid)
        facts.listsUser = true;
    for (char **member = found->gr_mem; member && *member; ++member)
        if (qstrcmp(*member, me->pw_name) == 0)
            facts.listsUser = true;
    return facts;
}

// Formats the mode the way ls -l does. For example, a character device with mode 0660 gives
// "crw-rw----".
QString modeText(mode_t mode)
{
    QString text = S_ISCHR(mode) ? QStringLiteral("c") : QStringLiteral("-");
    const char *letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    return text;
}

} // namespace

PortAccess::PortAccess()
    : m_check(&PortAccess::effectiveAccess)
{}

PortAccess::PortAccess(AccessCheck check)
    : m_check(std::move(check))
{}

int PortAccess::effectiveAccess(const QByteArray &path)
{
    // The effective ids, as open() will use them; the real ids differ under setuid or sudo.
    return ::faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::optional<PortRefusal> PortAccess::check(const QString &devicePath) const
{
    const QByteArray path = QFile::encodeName(devicePath);
    struct stat info
    {};
    // An empty or missing path gives no refusal, so avrdude reports it in its own error.
    if (path.isEmpty() || ::stat(path.constData(), &info) != 0)
        return std::nullopt;
    const int error = m_check(path);
    // Errors other than a permission refusal, such as a read-only file system, are left to the run
    // itself.
    if (error != EACCES && error != EPERM)
        return std::nullopt;

    // A link (a by-id name, a pseudo-terminal's link) is named with the device it leads to.
    QString device = devicePath;
    // canonicalFilePath is empty for a path that does not resolve, so the target is appended only
    // when it exists and differs.
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    if (!target.isEmpty() && target != devicePath)
        device += QStringLiteral(" (") + target + QLatin1Char(')');

    const GroupFacts group = groupFacts(info.st_gid);
    PortRefusal refusal;
    refusal.message = QStringLiteral("You may not use the serial port %1.").arg(devicePath);
    // The group counts only when it has both read and write bits.
    const bool groupMayUse = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // The database lists the user, yet access was refused, so the running session's groups must
    // predate the membership.
    if (groupMayUse && group.listsUser) {
        refusal.informative
                = QStringLiteral("The device %1 belongs to the group '%2'. You are a member of "
                                 "'%2', but this login session started before you joined it: "
                                 "log out and back in.")
                          .arg(device, group.name);
    } else if (groupMayUse && info.st_gid != 0) {
        // Group 0 is excluded, so the user is never told to join the root group.
        refusal.informative = QStringLiteral(
                                      "The device %1 belongs to the group '%2', and only its "
                                      "members may read and write it. On Debian, add yourself "
                                      "to the group '%2' with `sudo adduser $USER %2`, then log "
                                      "out and back in.")
                                      .arg(device, group.name);
    } else {
        // Here the group cannot grant access, so the mode is shown to explain why.
        refusal.informative = QStringLiteral("The device %1 (group '%2', permissions %3) may not "
                                             "be read and written by you. Ask the administrator "
                                             "to give it to the group 'dialout', then add "
                                             "yourself to that group with `sudo adduser $USER "
                                             "dialout` and log out and back in.")
                                      .arg(device, group.name, modeText(info.st_mode));
    }
    return refusal;
}
