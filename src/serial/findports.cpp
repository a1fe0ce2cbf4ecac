/*
 * Lists the registry's usable ports up to a count: findPorts fills parallel name and path lists,
 * and listPorts pairs them back up.
 */
#include "findports.h"

#include "serial/portregistry.h"

int findPorts(PortRegistry &registry, QStringList *names, QStringList *paths, int max)
{
    if (names)
        names->clear();
    if (paths)
        paths->clear();
    if (max <= 0)
        return 0;

    int count = 0;
    const QList<SerialPort> ports = registry.enumerate();
    for (const SerialPort &port : ports) {
        // This is checked before the skip test, so only kept ports use up the count; with max 2
        // and ports A, unnamed, B, C the result is A and B.
        if (count == max)
            break;
        // A port without a name cannot be chosen, one without a path cannot be opened.
        if (port.name.isEmpty() || port.path.isEmpty())
            continue;
        if (names)
            names->append(port.name);
        if (paths)
            paths->append(port.path);
        ++count;
    }
    return count;
}

QList<SerialPort> listPorts(PortRegistry &registry)
{
    QStringList names;
    QStringList paths;
    const int count = findPorts(registry, &names, &paths, maxPorts);
    QList<SerialPort> ports;
    ports.reserve(count);
    for (int i = 0; i < count; ++i)
        ports.append({names.at(i), paths.at(i)});
    return ports;
}
