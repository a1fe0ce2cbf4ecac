#include "udevportregistry.h"

#include "serial/devicenode.h"
#include "serial/udevhandle.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *ttyClass = "/sys/class/tty";

struct CloseDirectory
{
    void operator()(DIR *directory) const { ::closedir(directory); }
};

// The contents of the small sysfs attribute name in the class folder's entry, or nothing when it
// cannot be read.
std::optional<std::string> readAttribute(int classFolder,
                                         const std::string &entry,
                                         const char *name)
{
    const std::string path = entry + '/' + name;
    const int descriptor = ::openat(classFolder, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::nullopt;
    char buffer[64];
    const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
    ::close(descriptor);
    if (length < 0)
        return std::nullopt;
    std::string value(buffer, size_t(length));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

// The kernel creates ttyS0 to ttyS31 (per its 8250 port count) whether or not a UART answers at
// the address; the serial core then reports the port type 0 (PORT_UNKNOWN) in the tty device's
// sysfs attribute "type". Reading the attribute needs no open of the device, which could block
// on carrier or toggle DTR and reset a board; TIOCGSERIAL would need exactly such an open.
bool isPhantomUart(int classFolder, const std::string &entry)
{
    return readAttribute(classFolder, entry, "type") == "0";
}

// The sysfs paths of the tty class's devices that may be serial ports, sorted as udev's own
// enumeration sorts them. udev would build a device, chasing its links and reading its uevent,
// for each of the class's sixty-odd entries; most are virtual consoles, the console and ptmx
// under devices/virtual, which have no parent device, and the legacy ttyS ports without
// a UART. Both are told from the class folder's link and one attribute, so that only the real
// ports cost udev's work.
std::vector<std::string> candidateDevices()
{
    std::vector<std::string> paths;
    const std::unique_ptr<DIR, CloseDirectory> folder(::opendir(ttyClass));
    if (!folder)
        return paths;
    const int classFolder = ::dirfd(folder.get());
    while (const dirent *entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        char target[512];
        const ssize_t length = ::readlinkat(classFolder, name.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        // "../../devices/…", relative to /sys/class/tty.
        std::string_view link(target, size_t(length));
        constexpr std::string_view up = "../../";
        if (!link.starts_with(up))
            continue;
        link.remove_prefix(up.size());
        if (link.starts_with("devices/virtual/") || isPhantomUart(classFolder, name))
            continue;
        paths.push_back("/sys/" + std::string(link));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

QList<SerialPort> UdevPortRegistry::enumerate()
{
    QList<SerialPort> ports;
    const std::vector<std::string> candidates = candidateDevices();
    if (candidates.empty())
        return ports;
    const Udev::Context context(udev_new());
    if (!context)
        return ports;
    for (const std::string &syspath : candidates) {
        const Udev::Device device(udev_device_new_from_syspath(context.get(), syspath.c_str()));
        if (!device)
            continue;
        // Virtual consoles, the console, ptmx and pseudo-terminals have no parent device. The
        // parent belongs to the child and is released with it.
        if (!udev_device_get_parent(device.get()))
            continue;
        const char *name = udev_device_get_sysname(device.get());
        const char *node = udev_device_get_devnode(device.get());
        if (!name || !node || !isCharacterDevice(node))
            continue;
        ports.append({QString::fromLocal8Bit(name), QString::fromLocal8Bit(node)});
    }
    return ports;
}
