#include "bootloadertouch.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

TouchResult refusal(const QString &path, const char *step, int error)
{
    TouchResult result;
    result.message = QStringLiteral("The board could not be reset into its bootloader.");
    result.informative = QStringLiteral("%1 of %2 failed: %3.")
                                 .arg(QLatin1String(step),
                                      path,
                                      QString::fromLocal8Bit(std::strerror(error)));
    return result;
}

} // namespace

TouchResult touchAt1200(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refusal(path, "Opening", errno);

    termios settings = {};
    if (::tcgetattr(fd, &settings) != 0) {
        const int error = errno;
        ::close(fd);
        return refusal(path, "Reading the line settings", error);
    }
    ::cfsetispeed(&settings, B1200);
    ::cfsetospeed(&settings, B1200);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int error = errno;
        ::close(fd);
        return refusal(path, "Setting 1200 bit/s", error);
    }

    TouchResult result;
    result.ok = true;
    const int dtr = TIOCM_DTR;
    // ENOTTY or EINVAL: no modem lines here; the speed and the close still reach the device.
    result.dtrDropped = ::ioctl(fd, TIOCMBIC, &dtr) == 0;
    // The descriptor is gone whatever close reports (EINTR included); nothing was written, so
    // nothing can have been lost.
    ::close(fd);
    return result;
}
