#include "portsearch.h"

#include "model/sessionsettings.h"
#include "serial/findports.h"
#include "tool/arguments.h"

#include <chrono>
#include <thread>

void SleepingPause::pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace PortSearch {

namespace {

QStringList enumeratePaths(PortRegistry &registry)
{
    QStringList names; // findPorts fills them too; the search compares paths only
    QStringList paths;
    const int count = findPorts(registry, &names, &paths, maxPorts);
    // The count is what findPorts reports; the list is cut to it in case it was longer.
    while (paths.size() > count)
        paths.removeLast();
    return paths;
}

// Waits for a port that is not in the baseline: the bootloader's port, which appears only after the
// board has been reset. The comparison is positional, relying on the registry's stable order.
std::variant<QString, Failure> search(PortRegistry &registry, PortSearchPause &pause)
{
    pause.searchStarted(pollLimit, pauseMilliseconds);
    struct Ended
    {
        PortSearchPause &pause;
        ~Ended() { pause.searchEnded(); }
    } ended{pause};

    QStringList baseline = enumeratePaths(registry);
    for (int polls = 0;;) {
        const QStringList current = enumeratePaths(registry);
        // The board's own port may vanish during its reset: lower the baseline, so that its
        // return counts as a new port.
        if (current.size() < baseline.size())
            baseline = enumeratePaths(registry);
        if (current.size() > baseline.size()) {
            for (qsizetype i = 0; i < current.size(); ++i) {
                if (i >= baseline.size() || current.at(i) != baseline.at(i))
                    return current.at(i);
            }
        }
        ++polls;
        pause.pause(pauseMilliseconds);
        if (pause.cancelled())
            return Failure::Cancelled;
        if (polls >= pollLimit)
            return Failure::TimedOut;
    }
}

} // namespace

std::variant<QString, Failure> getPort(const SerialPortChoice &choice,
                                       PortRegistry &registry,
                                       PortSearchPause &pause)
{
    if (choice.isDynamic())
        return search(registry, pause);

    // A listed port, or no selection. An index past the menu is treated as no selection rather
    // than as "(Dynamic)".
    if (const std::optional<QString> listed = choice.listedPort())
        return *listed;
    return Failure::NotSelected;
}

Refusal refusalFor(Failure failure)
{
    if (failure == Failure::Cancelled)
        return {};
    if (failure == Failure::NotSelected) {
        return {QStringLiteral("Serial Port not selected."),
                QStringLiteral("Please select the serial port in the Serial Port popup menu in "
                               "the Port tab."),
                SessionKeys::avrSerialPort};
    }
    return {QStringLiteral("Port search timed out."),
            QStringLiteral("\nNo serial port became active.\n\nPlease try again:\n\n"
                           "(1) Press the reset button on the Arduino board and keep "
                           "it it pressed down.\n\n(2) Click on the Upload button.\n\n"
                           "(3) After clicking on Upload, release the reset button "
                           "on the Arduino.\n"),
            SessionKeys::avrSerialPort};
}

} // namespace PortSearch
