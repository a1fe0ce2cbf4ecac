// The watch for USB devices coming and going. No USB device can be plugged in or pulled out here,
// so what is checked is that it listens only once asked, which source it takes, and that it lets
// go of it; the events themselves are udev's and the kernel's.
#include "serial/usbdevicewatch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// The sockets this process has open.
int openSockets()
{
    int sockets = 0;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &name :
         descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (QFile::symLinkTarget(descriptors.filePath(name)).contains(QLatin1String("socket:")))
            ++sockets;
    }
    return sockets;
}

TEST(UsbDeviceWatch, ListensOnlyOnceStartedAndLetsGoWhenStopped)
{
    QTemporaryDir run;
    ASSERT_TRUE(run.isValid());
    const QString missing = run.filePath(QStringLiteral("control"));
    // The daemon's control socket, as far as its presence goes.
    const QString present = run.filePath(QStringLiteral("present"));
    QFile control(present);
    ASSERT_TRUE(control.open(QIODevice::WriteOnly));

    const struct
    {
        QString udevControl;
        UsbDeviceWatch::Source expected;
    } cases[] = {{present, UsbDeviceWatch::Source::UdevDaemon},
                 {missing, UsbDeviceWatch::Source::Kernel}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.udevControl.toStdString());
        const int before = openSockets();
        UsbDeviceWatch watch(UsbDeviceWatch::Options{c.udevControl, true});
        EXPECT_EQ(watch.source(), UsbDeviceWatch::Source::None);
        EXPECT_EQ(openSockets(), before) << "a socket opened before start()";
        if (!watch.start()) {
            EXPECT_EQ(watch.source(), UsbDeviceWatch::Source::None);
            EXPECT_EQ(openSockets(), before);
            GTEST_SKIP() << "netlink sockets are refused here";
        }
        EXPECT_EQ(watch.source(), c.expected);
        EXPECT_EQ(openSockets(), before + 1);
        // Started again, it keeps the one socket.
        EXPECT_TRUE(watch.start());
        EXPECT_EQ(openSockets(), before + 1);
        watch.stop();
        watch.stop();
        EXPECT_EQ(watch.source(), UsbDeviceWatch::Source::None);
        EXPECT_EQ(openSockets(), before);
        // And it can be started once more.
        EXPECT_TRUE(watch.start());
        EXPECT_EQ(watch.source(), c.expected);
    }
}

TEST(UsbDeviceWatch, WithoutNetlinkItDoesNotStart)
{
    const int before = openSockets();
    UsbDeviceWatch watch(UsbDeviceWatch::Options{QStringLiteral("/run/udev/control"), false});
    EXPECT_FALSE(watch.start());
    EXPECT_EQ(watch.source(), UsbDeviceWatch::Source::None);
    EXPECT_EQ(openSockets(), before);
}

} // namespace
