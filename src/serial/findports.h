#pragma once

#include "serial/portregistry.h"

#include <QList>
#include <QStringList>

class PortRegistry;

inline constexpr int maxPorts = 32;

// Replaces names and paths with at most max ports in the registry's order (entries without a name
// or a path are skipped and take no index) and returns how many were found; both lists then hold
// exactly that many entries. Either list may be null when only the other or the count is needed.
int findPorts(PortRegistry &registry, QStringList *names, QStringList *paths, int max);
// The same ports (at most maxPorts) as name and path pairs.
QList<SerialPort> listPorts(PortRegistry &registry);
