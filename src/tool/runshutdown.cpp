#include "runshutdown.h"

#include <atomic>
#include <map>
#include <mutex>

namespace RunShutdown {

namespace {

struct Member
{
    std::function<void()> terminate;
    std::function<int()> activeRuns;
};

struct Registry
{
    // Held while a member is called, so a runner cannot go away under the call.
    std::mutex mutex;
    std::map<const void *, Member> members;
    std::atomic<bool> ending = false;
};

// Never destroyed: a run's thread is detached and lets go of its runner when it has finished,
// which can be while the process exits. A registry torn down by the exit handlers would then be
// erased from as it is freed (a double free, seen at the end of a test).
Registry &registry()
{
    static auto *const instance = new Registry;
    return *instance;
}

} // namespace

void endAll()
{
    Registry &r = registry();
    // Set before the tools are signalled: a run that launches after this sees it and ends its
    // own tool at once.
    r.ending = true;
    std::lock_guard lock(r.mutex);
    for (auto &[runner, member] : r.members)
        member.terminate();
}

bool ending()
{
    return registry().ending;
}

int activeRuns()
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    int count = 0;
    for (auto &[runner, member] : r.members)
        count += member.activeRuns();
    return count;
}

void enrol(const void *runner, std::function<void()> terminate, std::function<int()> activeRuns)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.members[runner] = {std::move(terminate), std::move(activeRuns)};
}

void withdraw(const void *runner)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    r.members.erase(runner);
}

void resetForTests()
{
    registry().ending = false;
}

} // namespace RunShutdown
