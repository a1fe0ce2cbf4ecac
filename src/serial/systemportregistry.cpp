/*
 * Lists udev's ports first, then appends each extra port whose path udev did not already list,
 * taking the extra ports from the watch's matches when a registry was given them and matching the
 * patterns directly otherwise.
 */
#include "systemportregistry.h"

#include "serial/extraportmatches.h"
#include "serial/extraports.h"

#include <QSet>

SystemPortRegistry::SystemPortRegistry(std::shared_ptr<const ExtraPortMatches> matches)
    : m_matches(std::move(matches))
{}

SystemPortRegistry::~SystemPortRegistry() = default;

QList<SerialPort> SystemPortRegistry::enumerate()
{
    QList<SerialPort> ports = m_udev.enumerate();
    const QStringList patterns = ExtraPorts::patterns();
    if (patterns.isEmpty())
        return ports;
    QSet<QString> listed;
    for (const SerialPort &port : ports)
        listed.insert(port.path);
    std::optional<QList<SerialPort>> found;
    if (m_matches)
        found = m_matches->find(patterns, firstLookWait);
    // When find gives no list, as after waiting firstLookWait, the patterns are matched here
    // instead.
    const QList<SerialPort> extra = found ? *found : ExtraPorts::matching(patterns);
    for (const SerialPort &port : extra) {
        if (!listed.contains(port.path))
            ports.append(port);
    }
    return ports;
}
