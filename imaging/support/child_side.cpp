#include "imaging/support/child_side.h"

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARVELIN_ISOLATED_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PARVELIN_ISOLATED_ASAN)
#define PARVELIN_ISOLATED_ASAN 1
#endif
#ifdef PARVELIN_ISOLATED_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace imaging::isolated::child {

void quietCrashes()
{
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, SIG_DFL);
#ifdef PARVELIN_ISOLATED_ASAN
    __sanitizer_set_death_callback(nullptr);  // a fuzzer's: it would save the input as its own crash
#endif
}

std::size_t dataSize()
{
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[256];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // Fields: size resident shared text lib data dt, in pages; data counts the stacks too,
    // which only makes a bound a little looser.
    unsigned long long fields[7] = {};
    int field = 0;
    for (const char* p = text; *p && field < 7; ++field) {
        while (*p == ' ') ++p;
        while (*p >= '0' && *p <= '9') fields[field] = fields[field] * 10 + unsigned(*p++ - '0');
        if (*p && *p != ' ') break;
    }
    if (field < 6) return 0;
    return std::size_t(fields[5]) * std::size_t(sysconf(_SC_PAGESIZE));
}

void boundData(std::size_t bytes)
{
#ifndef PARVELIN_ISOLATED_ASAN
    rlimit bound{};
    if (getrlimit(RLIMIT_DATA, &bound) != 0) return;
    bound.rlim_cur = bytes == 0 ? bound.rlim_max : std::min<rlim_t>(rlim_t(bytes), bound.rlim_max);
    setrlimit(RLIMIT_DATA, &bound);
#else
    (void)bytes;
#endif
}

}  // namespace imaging::isolated::child
