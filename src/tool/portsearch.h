#pragma once

#include <QString>

#include <variant>

class Dialogs;
class PortRegistry;
struct Selection;

// The pause between two polls of the bootloader port search.
class PortSearchPause
{
public:
    virtual ~PortSearchPause() = default;
    virtual void pause(int milliseconds) = 0;
};

// The pause the program uses: the calling thread sleeps.
class SleepingPause : public PortSearchPause
{
public:
    void pause(int milliseconds) override;
};

namespace PortSearch {
inline constexpr int pollLimit = 100;
inline constexpr int pauseMilliseconds = 80;

enum class Failure { NotSelected, TimedOut };

// The device path of the selected port, or of the new port that "(Dynamic)" waits for. Shows the
// "Serial Port not selected." alert itself; the caller reports the time-out.
std::variant<QString, Failure> getPort(const Selection &selection,
                                       PortRegistry &registry,
                                       PortSearchPause &pause,
                                       Dialogs &dialogs);
} // namespace PortSearch
