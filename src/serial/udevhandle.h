#pragma once

#include <libudev.h>

#include <memory>

// Owning handles for libudev's reference-counted objects, shared by the port enumeration and the
// hot-plug monitor: each releases its reference when it goes out of scope.
namespace Udev {

template<typename T, T *(*unref)(T *)>
struct Unref
{
    void operator()(T *handle) const { unref(handle); }
};

using Context = std::unique_ptr<udev, Unref<udev, udev_unref>>;
using Device = std::unique_ptr<udev_device, Unref<udev_device, udev_device_unref>>;
using Monitor = std::unique_ptr<udev_monitor, Unref<udev_monitor, udev_monitor_unref>>;

// A monitor of source's events ("udev" or "kernel"), filtered in the kernel to the subsystem (and
// devtype, unless null), receiving; its context beside it. Both empty when any step fails.
struct OpenMonitor
{
    Context context;
    Monitor monitor;
    int fd = -1;
};
inline OpenMonitor openMonitor(const char *source, const char *subsystem, const char *devtype)
{
    OpenMonitor opened;
    Context context(udev_new());
    if (!context)
        return opened;
    Monitor monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (!monitor
        || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), subsystem, devtype) < 0
        || udev_monitor_enable_receiving(monitor.get()) < 0)
        return opened;
    const int fd = udev_monitor_get_fd(monitor.get());
    if (fd < 0)
        return opened;
    opened.context = std::move(context);
    opened.monitor = std::move(monitor);
    opened.fd = fd;
    return opened;
}

} // namespace Udev
