// Running one piece of work on two threads at once; the cores there are to run on.
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>

#include <sched.h>

namespace imaging {

// The cores this process may run on (taskset, cgroups), not all the machine has; at least 1.
inline unsigned usableCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    return unsigned(std::max(1, usable > 0 ? usable : int(std::thread::hardware_concurrency())));
}

// Calls work() on this thread and, when enough is true and the machine has a second core, on
// one more thread as well; work shares itself out (from a shared counter, say). If no thread
// can be started, this thread does it all.
template <class Work>
void onTwoThreads(bool enough, Work&& work)
{
    std::thread helper;
    if (enough && std::thread::hardware_concurrency() > 1) {
        try {
            helper = std::thread([&work] { work(); });
        } catch (const std::system_error&) {}
    }
    work();
    if (helper.joinable()) helper.join();
}

}  // namespace imaging
