#pragma once

#include "serial/portdetails.h"

#include <optional>

#include <sys/types.h>

// udev's record of the character device with this device number, or none when udev does not know
// it (pseudo-terminals, nodes made by hand, or no udev at all).
std::optional<DeviceRecord> udevDeviceRecord(dev_t device);
