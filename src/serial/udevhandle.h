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

} // namespace Udev
