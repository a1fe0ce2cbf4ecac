#pragma once

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

// The device number of the character device path names (following links); none for anything
// else. sysfs and the extra-port patterns may name nodes that are absent here (containers, a node
// being created) or that are not devices.
inline std::optional<dev_t> characterDevice(const char *path)
{
    struct stat status = {};
    if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode))
        return std::nullopt;
    return status.st_rdev;
}

// Whether path names a character device (following links).
inline bool isCharacterDevice(const char *path)
{
    return characterDevice(path).has_value();
}
