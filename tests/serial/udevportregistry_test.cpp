// The udev registry on this machine, checked against sysfs read directly. (libudev refuses a
// made-up sysfs tree on tmpfs, so the rules are checked on the devices this machine has: on a PC
// with phantom ttyS ports the comparison covers the "type" rule too.)
#include "serial/udevportregistry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {

bool isCharacterDevice(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISCHR(status.st_mode);
}

QByteArray readSysfs(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The serial ports the rules name, found without udev: tty class devices with a parent device,
// not reported as a UART of unknown type, whose device node exists.
QSet<QString> portsFromSysfs()
{
    QSet<QString> ports;
    const QDir ttyClass(QStringLiteral("/sys/class/tty"));
    for (const QString &name :
         ttyClass.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString device = ttyClass.filePath(name);
        if (!QFileInfo::exists(device + QStringLiteral("/device")))
            continue;
        if (readSysfs(device + QStringLiteral("/type")) == "0")
            continue;
        QString node;
        for (const QByteArray &line : readSysfs(device + QStringLiteral("/uevent")).split('\n')) {
            if (line.startsWith("DEVNAME="))
                node = QStringLiteral("/dev/") + QString::fromLocal8Bit(line.mid(8));
        }
        if (!node.isEmpty() && isCharacterDevice(node))
            ports.insert(name + QLatin1Char(' ') + node);
    }
    return ports;
}

TEST(UdevPortRegistry, ListsExactlyTheSerialDevicesOfThisMachine)
{
    UdevPortRegistry registry;
    const QList<SerialPort> ports = registry.enumerate();
    QSet<QString> listed;
    for (const SerialPort &port : ports) {
        EXPECT_FALSE(port.name.isEmpty());
        EXPECT_TRUE(isCharacterDevice(port.path)) << port.path.toStdString();
        // Virtual consoles and the like have no parent device and must not appear.
        EXPECT_FALSE(port.name == QLatin1String("console") || port.name == QLatin1String("ptmx")
                     || port.name == QLatin1String("tty")
                     || port.name.startsWith(QLatin1String("tty0")))
                << port.name.toStdString();
        listed.insert(port.name + QLatin1Char(' ') + port.path);
    }
    EXPECT_EQ(listed.size(), ports.size()) << "a device listed twice";
    EXPECT_EQ(listed, portsFromSysfs());
    // The order is udev's and stable from one enumeration to the next.
    EXPECT_EQ(registry.enumerate(), ports);
}

// Runs the current test again in a mount namespace whose /sys is an empty tmpfs; the copy finds
// FLASHKIT_TEST_PRIVATE_SYSFS set. Skips when namespaces or mounts are not allowed here.
void runInPrivateSysfs()
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty() || QProcess::execute(unshare, {"-m", "true"}) != 0)
        GTEST_SKIP() << "cannot make a private mount namespace here";
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2")
                                   .arg(QString::fromUtf8(test->test_suite_name()),
                                        QString::fromUtf8(test->name()));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FLASHKIT_TEST_PRIVATE_SYSFS"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(unshare,
                {"-m",
                 "sh",
                 "-c",
                 "mount -t tmpfs none /sys && exec \"$0\" \"$1\"",
                 QCoreApplication::applicationFilePath(),
                 filter});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    if (output.contains("mount:"))
        GTEST_SKIP() << "no permission to mount here: " << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

bool inPrivateSysfs()
{
    return qEnvironmentVariableIsSet("FLASHKIT_TEST_PRIVATE_SYSFS");
}

// udev reads sysfs; a container without it must give an empty list, not a crash.
TEST(UdevPortRegistry, WithoutSysfsListsNothing)
{
    if (!inPrivateSysfs())
        return runInPrivateSysfs();
    ASSERT_TRUE(QDir(QStringLiteral("/sys")).isEmpty()) << "not inside the empty /sys";
    EXPECT_TRUE(UdevPortRegistry().enumerate().isEmpty());
}

} // namespace
