#pragma once

#include "serial/portregistry.h"
#include "serial/udevportregistry.h"

#include <chrono>
#include <memory>

class ExtraPortMatches;

// The registry the program uses: udev's ports, then the extra ports that udev did not list.
class SystemPortRegistry : public PortRegistry
{
public:
    // How long an enumeration waits for the port watch's first look at the extra-port folders
    // before it matches the patterns itself. A look is bounded (ExtraPorts' limits), so this is
    // only reached on a stalled file system.
    static constexpr std::chrono::milliseconds firstLookWait{3000};

    // Without matches, every enumeration matches the extra-port patterns itself (batch mode,
    // where nothing watches the folders). With them, it reads what the watch's walker found.
    explicit SystemPortRegistry(std::shared_ptr<const ExtraPortMatches> matches = {});
    ~SystemPortRegistry() override;

    QList<SerialPort> enumerate() override;

private:
    UdevPortRegistry m_udev;
    std::shared_ptr<const ExtraPortMatches> m_matches;
};
