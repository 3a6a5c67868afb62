// What the process may use: the CPUs it may run on and the descriptors it
// may still open, with each platform's own calls, which are needed on Linux
// also in a build against strict POSIX headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "resources.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif
#ifdef __FreeBSD__
#include <sys/cpuset.h>
#include <sys/param.h>
#endif

#include <algorithm>
#include <vector>

// The CPUs of the process's affinity, or those online where it cannot be
// read.
static size_t count_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<size_t>(CPU_COUNT(&set));
#elif defined(__FreeBSD__)
    cpuset_t set;
    if (cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof set, &set) == 0)
        return static_cast<size_t>(CPU_COUNT(&set));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}

size_t usable_cpus()
{
    static const size_t cpus = count_cpus();
    return cpus;
}

size_t free_descriptors(int fd, size_t most)
{
    std::vector<int> taken;
    int copy;
    while (taken.size() < most && (copy = fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0)
        taken.push_back(copy);
    for (int t : taken)
        close(t);
    return taken.size();
}

size_t held_room(int highest_fd, size_t most_held)
{
    static struct rlimit limit {
    };
    static const bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0;
    if (!known || limit.rlim_cur == RLIM_INFINITY)
        return most_held;
    const auto highest = static_cast<size_t>(highest_fd);
    const auto most = static_cast<size_t>(limit.rlim_cur);
    const size_t left = most > highest + 1 ? most - highest - 1 : 0;
    return std::max<size_t>(1, std::min(most_held, left / 4));
}
