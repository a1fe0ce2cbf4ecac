#include "usbdevicewatch.h"

#include <QFile>
#include <QSocketNotifier>

#include <cstring>
#include <utility>

#include <unistd.h>

UsbDeviceWatch::UsbDeviceWatch(QObject *parent)
    : UsbDeviceWatch(Options{}, parent)
{}

UsbDeviceWatch::UsbDeviceWatch(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{}

UsbDeviceWatch::~UsbDeviceWatch() = default;

bool UsbDeviceWatch::start()
{
    if (m_source != Source::None)
        return true;
    if (!m_options.netlink)
        return false;
    const bool daemonRuns = ::access(QFile::encodeName(m_options.udevControl).constData(), F_OK)
                            == 0;
    // Where the daemon runs, its events come once the device's node and rules are in place, so a
    // device listed on its word can be opened; the kernel's come before that.
    if (daemonRuns && startNetlink("udev"))
        m_source = Source::UdevDaemon;
    else if (startNetlink("kernel"))
        m_source = Source::Kernel;
    return m_source != Source::None;
}

void UsbDeviceWatch::stop()
{
    m_notifier.reset();
    m_monitor.reset();
    m_udev.reset();
    m_source = Source::None;
}

bool UsbDeviceWatch::startNetlink(const char *source)
{
    // Filtered in the kernel: interfaces ("usb_interface") and other subsystems never wake us.
    Udev::OpenMonitor opened = Udev::openMonitor(source, "usb", "usb_device");
    if (opened.fd < 0)
        return false;
    const int fd = opened.fd;
    m_udev = std::move(opened.context);
    m_monitor = std::move(opened.monitor);
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UsbDeviceWatch::readEvents);
    return true;
}

void UsbDeviceWatch::readEvents()
{
    // Drained completely: the notifier is level-triggered and would fire again at once. Only a
    // device added or removed changes the list; a driver bound or unbound does not.
    bool changed = false;
    while (const Udev::Device device{udev_monitor_receive_device(m_monitor.get())}) {
        const char *action = udev_device_get_action(device.get());
        if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
            changed = true;
    }
    if (changed)
        emit this->changed();
}
