#pragma once

#include <sys/stat.h>

// Whether path names a character device (following links). sysfs and the extra-port patterns may
// name nodes that are absent here (containers, a node being created) or that are not devices.
inline bool isCharacterDevice(const char *path)
{
    struct stat status = {};
    return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}
