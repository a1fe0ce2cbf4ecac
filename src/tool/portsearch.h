#pragma once

#include "platform/constants.h"
#include "platform/refusal.h"

#include <QString>

#include <variant>

class PortRegistry;
struct SerialPortChoice;

// The pause between two polls of the bootloader port search. A pause that keeps a window alive
// also hears when a search begins and ends, and may let the user cancel it.
class PortSearchPause
{
public:
    virtual ~PortSearchPause() = default;
    virtual void pause(int milliseconds) = 0;
    // A search for a new port begins: at most `polls` pauses of `milliseconds` each follow.
    virtual void searchStarted(int polls, int milliseconds)
    {
        Q_UNUSED(polls);
        Q_UNUSED(milliseconds);
    }
    virtual void searchEnded() {}
    // Asked after every pause: true ends the search at once, without a port.
    virtual bool cancelled() const { return false; }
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

enum class Failure { NotSelected, TimedOut, Cancelled };

// The device path of the selected port, or of the new port that "(Dynamic)" waits for.
std::variant<QString, Failure> getPort(const SerialPortChoice &choice,
                                       PortRegistry &registry,
                                       PortSearchPause &pause);
// What the user is told about a failed search; a cancelled search has an empty message (the user
// asked for it, so nothing is shown).
Refusal refusalFor(Failure failure);
} // namespace PortSearch
