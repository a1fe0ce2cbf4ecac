#pragma once

#include "platform/constants.h"
#include "platform/refusal.h"

#include <QString>

#include <variant>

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
inline constexpr int pollLimit = Timings::portSearchPollLimit;
inline constexpr int pauseMilliseconds = Timings::portSearchPauseMilliseconds;

enum class Failure { NotSelected, TimedOut };

// The device path of the selected port, or of the new port that "(Dynamic)" waits for.
std::variant<QString, Failure> getPort(const Selection &selection,
                                       PortRegistry &registry,
                                       PortSearchPause &pause);
// What the user is told about a failed search.
Refusal refusalFor(Failure failure);
} // namespace PortSearch
