#pragma once

#include <functional>

// Ends every run of the process when the program is told to stop (a signal): each running tool
// gets SIGTERM as Abort sends it, and no run starts a tool from then on. Runners enrol for their
// lifetime. Not for signal handlers: call it from a thread.
namespace RunShutdown {

void endAll();
bool ending();
// Runs not yet finished over all runners (waiting at a gate or running).
int activeRuns();

void enrol(const void *runner, std::function<void()> terminate, std::function<int()> activeRuns);
void withdraw(const void *runner);

// Tests: forget an earlier endAll().
void resetForTests();

} // namespace RunShutdown
