#pragma once

#include <sys/types.h>

// Starts the tool as a child that cannot outlive Flashkit and never reads its input: standard
// input is /dev/null, standard output and error go to the given descriptors, and the child gets
// SIGKILL when the thread that launched it ends (the run thread waits for the tool, so that is the
// program's death). Returns 0 and the pid, or the errno of what failed.
namespace ToolLaunch {

int launch(const char *path, char *const argv[], int outFd, int errFd, pid_t *pid);

} // namespace ToolLaunch
