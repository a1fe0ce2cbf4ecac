// The access check of a chosen port: real files whose owner, group and mode say who may open
// them, checked with an injected answer and, as the user "nobody", with the real one.
#include "serial/portaccess.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

gid_t groupId(const char *name)
{
    const group *g = ::getgrnam(name);
    return g ? g->gr_gid : gid_t(-1);
}

class PortAccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Others may pass through the folder, so only the file's own mode decides.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    }

    // A file standing in for a device node, with the given group and mode.
    QString device(const char *name, gid_t gid, mode_t mode)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        const QByteArray native = QFile::encodeName(path);
        if (gid != gid_t(-1)) {
            EXPECT_EQ(::chown(native.constData(), 0, gid), 0) << "needs root";
        }
        EXPECT_EQ(::chmod(native.constData(), mode), 0);
        return path;
    }

    static PortAccess answering(int error)
    {
        return PortAccess([error](const QByteArray &) { return error; });
    }

    QTemporaryDir dir;
};

TEST_F(PortAccessTest, RefusalNamesTheDeviceItsGroupAndTheDebianFix)
{
    if (::geteuid() != 0 || groupId("dialout") == gid_t(-1))
        GTEST_SKIP() << "needs root and the group dialout";
    const QString path = device("ttyUSB0", groupId("dialout"), 0660);

    const std::optional<PortRefusal> refusal = answering(EACCES).check(path);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, QStringLiteral("You may not use the serial port %1.").arg(path));
    EXPECT_TRUE(refusal->informative.contains(path));
    EXPECT_TRUE(refusal->informative.contains(QLatin1StringView("group 'dialout'")));
    EXPECT_TRUE(refusal->informative.contains(QLatin1StringView("`sudo adduser $USER dialout`")));
    EXPECT_TRUE(refusal->informative.contains(QLatin1StringView("log out and back in")));

    EXPECT_FALSE(answering(0).check(path)) << "allowed";
    EXPECT_FALSE(answering(EACCES).check(dir.filePath(QStringLiteral("ttyGone"))))
            << "a missing device is left to avrdude's own error";
}

TEST_F(PortAccessTest, AdviceFitsTheDevicesGroupAndMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set a file's group";

    // Only its owner may use it: joining its group would not help.
    const QString ownerOnly = device("ttyOwnerOnly", 0, 0600);
    const std::optional<PortRefusal> closed = answering(EACCES).check(ownerOnly);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->informative.contains(QLatin1StringView("-rw-------")));
    EXPECT_FALSE(closed->informative.contains(QLatin1StringView("adduser $USER root")));

    // root's own group: the user is a member already, so only a new login is missing.
    const QString joined = device("ttyJoined", 0, 0660);
    const std::optional<PortRefusal> stale = answering(EPERM).check(joined);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->informative.contains(QLatin1StringView("You are a member of 'root'")));
    EXPECT_TRUE(stale->informative.contains(QLatin1StringView("log out and back in")));

    // A link is named with the device it leads to.
    const QString link = dir.filePath(QStringLiteral("ttyVboard"));
    ASSERT_TRUE(QFile::link(ownerOnly, link));
    const std::optional<PortRefusal> viaLink = answering(EACCES).check(link);
    ASSERT_TRUE(viaLink);
    EXPECT_TRUE(viaLink->informative.contains(link + QStringLiteral(" (") + ownerOnly + u')'));
}

// The real check in a child that has become "nobody": what open() would say, without opening.
TEST_F(PortAccessTest, RealCheckAsAnotherUser)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody || groupId("dialout") == gid_t(-1))
        GTEST_SKIP() << "needs root, the user nobody and the group dialout";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const QString groupOnly = device("ttyACM0", groupId("dialout"), 0660);
    const QString everyone = device("ttyACM1", groupId("dialout"), 0666);

    // 1 refused (with the group named), 0 allowed, 2 and up: the child could not check.
    auto checkAsNobody = [&](const QString &path) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0
                || ::setresuid(uid, uid, uid) != 0)
                ::_exit(3);
            const std::optional<PortRefusal> refusal = PortAccess().check(path);
            if (!refusal)
                ::_exit(0);
            ::_exit(refusal->informative.contains(QLatin1StringView("'dialout'")) ? 1 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    };
    EXPECT_EQ(checkAsNobody(groupOnly), 1);
    EXPECT_EQ(checkAsNobody(everyone), 0);
    // And root itself may use both.
    EXPECT_FALSE(PortAccess().check(groupOnly));
}

} // namespace
