#pragma once

#include <QStringList>

class PortRegistry;

inline constexpr int maxPorts = 32;

// Fills names and paths with at most max ports in the registry's order (entries without a name or a
// path are skipped and take no index) and returns how many were found.
int findPorts(PortRegistry &registry, QStringList *names, QStringList *paths, int max);
