#pragma once

// Batch mode's answer to SIGINT, SIGTERM and SIGHUP: the tool is ended as Abort ends it, the run
// finishes (its output drained, its files cleaned up) and the program exits with 128 + the signal,
// as shells expect. The signals are taken by a thread of their own, so the run is never cut short
// inside a handler.
namespace BatchSignals {

// Call first thing in main, before any other thread exists: the signals are blocked in every
// thread started afterwards (the tool gets a clean mask).
void install();
// The signal that asked the program to stop, or 0.
int received();
// Waits up to `milliseconds`, ending at once when a stop signal arrives (or has arrived); returns
// received().
int waitFor(int milliseconds);

} // namespace BatchSignals
