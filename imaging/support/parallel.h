// Running one piece of work on two threads at once.
#pragma once

#include <system_error>
#include <thread>

namespace imaging {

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
