#include "porttable.h"

#include "serial/findports.h"

int PortTable::refresh(PortRegistry &registry)
{
    QStringList names;
    QStringList paths;
    const int count = findPorts(registry, &names, &paths, maxPorts);
    for (int i = 0; i < count; ++i) {
        if (i < m_stream.size()) {
            m_stream[i] = names.at(i);
            m_path[i] = paths.at(i);
        } else {
            m_stream.append(names.at(i));
            m_path.append(paths.at(i));
        }
    }
    m_count = count;
    return count;
}
