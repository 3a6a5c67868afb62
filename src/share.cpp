// A large tree removed by as many walks at once as the process has CPUs to
// run them on: its top directories are read first and kept open, and the
// subdirectories found in them are shared out, one walk each, through an
// atomic index. Every walk has descriptors of its own and keeps to the rules
// of the single walk; the first failure stops them all.
// The affinity call is needed on Linux also in a build against strict POSIX
// headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "share.h"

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
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// At most this many walks remove one tree.
constexpr size_t max_workers = 8;
// At most this many directories are read first and kept open so that what
// lies below them can be shared out.
constexpr size_t max_held = 16;
// Objects that the run's own walk removes before it shares a tree out: a
// smaller tree is gone before a thread would have started.
constexpr size_t objects_before_help = 512;

// A directory that the first reading of a tree keeps open, so that the
// subdirectories found in it can be removed through its descriptor.
struct held_dir {
    DIR *stream = nullptr;
    int parent_fd = -1; // the directory that holds it
    std::string name;   // its name there
    std::string path;
};

// A subdirectory found in a held directory, for one walk.
struct subtree {
    size_t holder = 0; // in pool::held
    std::string name;
    identity id; // as examined
};

// The walks that remove one tree together, and what they share.
struct pool {
    walk_setup setup; // the tree's, which every walk's starts from
    size_t cpus = 1;
    std::vector<held_dir> held; // the first is the top, handed in
    std::vector<subtree> subtrees;
    std::atomic<size_t> next {0}; // the next subtree to take
    std::atomic<bool> stopped {false};
    std::mutex lock; // guards failure
    removal_failure failure;
    std::vector<std::thread> helpers;
    size_t walk_share = max_open_directories; // directories each walk may keep open
    size_t removed = 0;                       // by the run's own walks
    bool sharing = false;                     // the others were started
};

// Keeps the first failure of any walk as the tree's, and stops them all.
void stop_all(pool &p, removal_failure f)
{
    const std::lock_guard<std::mutex> guard(p.lock);
    if (p.failure.call == nullptr)
        p.failure = std::move(f);
    p.stopped = true;
}

size_t count_cpus()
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

// How many more descriptors the process can open, counted up to most by
// taking them, as copies of fd.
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

void take_subtrees(pool &p, bool own);

// Starts the other walks of a tree that has proven large, as many as there
// are CPUs and subtrees left and descriptors for two directories each; own
// is the run's own walk, if it is in a subtree now: its share of the
// descriptors shrinks to theirs before they start.
void share_out(pool &p, walk *own)
{
    p.sharing = true;
    const size_t taken = std::min(p.next.load(), p.subtrees.size());
    size_t walks = std::min({p.cpus, max_workers, p.subtrees.size() - taken + 1});
    if (walks < 2)
        return;
    const size_t open = own != nullptr ? open_directories(*own) : 0;
    const size_t room = max_open_directories - p.held.size();
    const size_t descriptors =
        std::min(room, open + free_descriptors(dirfd(p.held[0].stream), room));
    walks = std::min(walks, descriptors / 2);
    if (walks < 2)
        return;
    p.walk_share = descriptors / walks;
    if (own != nullptr)
        limit_open(*own, p.walk_share);
    for (size_t i = 1; i < walks; i++) {
        try {
            p.helpers.emplace_back(take_subtrees, std::ref(p), false);
        } catch (const std::system_error &) {
            break; // fewer walks, then
        }
    }
}

// Removes subtree t with a walk of its own; own is the run's thread, whose
// walks count what they remove until the others start.
void walk_subtree(pool &p, const subtree &t, bool own)
{
    const held_dir &h = p.held[t.holder];
    walk_setup s = p.setup;
    s.max_open = p.walk_share;
    s.stopped = &p.stopped;
    if (own && !p.sharing)
        s.after_removal = [&p](walk &w) {
            if (!p.sharing && ++p.removed == objects_before_help)
                share_out(p, &w);
        };
    removal_failure f =
        remove_subtree(dirfd(h.stream), t.name.c_str(), t.id, h.path + "/" + t.name, s);
    if (f.call != nullptr)
        stop_all(p, std::move(f));
}

// Takes subtrees until there are none left or the walks stopped.
void take_subtrees(pool &p, bool own)
{
    for (;;) {
        if (p.stopped.load(std::memory_order_relaxed))
            return;
        const size_t i = p.next.fetch_add(1);
        if (i >= p.subtrees.size())
            return;
        walk_subtree(p, p.subtrees[i], own);
    }
}

// Reads held directory k to its end: everything but the directories of the
// tree's file system goes at once, as the walk removes it; each of those is
// a subtree for a walk.
bool read_held(pool &p, size_t k)
{
    DIR *stream = p.held[k].stream;
    for (;;) {
        errno = 0;
        // cppcheck-suppress readdirCalled
        const struct dirent *d = readdir(stream);
        if (d == nullptr) {
            if (errno != 0)
                p.failure = failure_of(walk_call, p.setup.entry_name, errno);
            return errno == 0;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        struct stat st;
        int error = 0;
        switch (remove_or_keep(dirfd(stream), d, p.setup.dev, &st, &error)) {
        case found::failed:
            p.failure = failure_of("remove", p.held[k].path + "/" + d->d_name, error);
            return false;
        case found::removed: p.removed++; break;
        case found::directory: p.subtrees.push_back({k, d->d_name, identity_of(st)}); break;
        }
    }
}

// How many directories the top of a tree may keep open: a quarter of the
// descriptors left, as far as the highest one open tells, so that the walks
// below keep enough.
size_t held_room(int highest_fd)
{
    static struct rlimit limit {
    };
    static const bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0;
    if (!known || limit.rlim_cur == RLIM_INFINITY)
        return max_held;
    const auto highest = static_cast<size_t>(highest_fd);
    const auto most = static_cast<size_t>(limit.rlim_cur);
    const size_t left = most > highest + 1 ? most - highest - 1 : 0;
    return std::max<size_t>(1, std::min(max_held, left / 4));
}

// Reads the top of the tree, breadth first, keeping the directories read
// open, until there are subtrees enough to share out among the walks; the
// subtrees from *first on are left to them.
bool read_top(pool &p, size_t *first)
{
    const size_t most = held_room(dirfd(p.held[0].stream));
    if (!read_held(p, 0))
        return false;
    while (*first < p.subtrees.size() && p.subtrees.size() - *first < 4 * p.cpus &&
           p.held.size() < most) {
        const subtree &t = p.subtrees[*first];
        held_dir h;
        h.parent_fd = dirfd(p.held[t.holder].stream);
        h.name = t.name;
        h.path = p.held[t.holder].path + "/" + t.name;
        int error = 0;
        h.stream = open_examined(h.parent_fd, t.name.c_str(), t.id, &error);
        // Descriptors ran short: fewer kept open, the rest to the walks.
        if (h.stream == nullptr && (error == EMFILE || error == ENFILE))
            break;
        ++*first;
        if (h.stream == nullptr && error != EACCES) {
            p.failure = open_failure(error, h.path, p.setup.entry_name);
            return false;
        }
        if (h.stream == nullptr) {
            // A directory that cannot be read can still be removed if it is empty.
            if (unlinkat(h.parent_fd, t.name.c_str(), AT_REMOVEDIR) == 0)
                continue;
            p.failure = failure_of("remove", h.path, errno);
            return false;
        }
        p.held.push_back(std::move(h));
        if (!read_held(p, p.held.size() - 1))
            return false;
    }
    return true;
}

} // namespace

size_t usable_cpus()
{
    static const size_t cpus = count_cpus();
    return cpus;
}

removal_failure empty_shared(DIR *top, const std::string &path, const walk_setup &setup,
                             size_t cpus)
{
    pool p;
    p.setup = setup;
    p.cpus = cpus;
    held_dir h;
    h.stream = top;
    h.path = path;
    p.held.push_back(std::move(h));
    size_t first = 0;
    if (read_top(p, &first)) {
        p.next = first;
        p.walk_share = max_open_directories - p.held.size();
        if (p.removed >= objects_before_help)
            share_out(p, nullptr);
        take_subtrees(p, true);
        for (std::thread &t : p.helpers)
            t.join();
    }
    // The directories read first, deepest first; the top stays.
    for (size_t k = p.held.size(); k-- > 1;) {
        const held_dir &d = p.held[k];
        closedir(d.stream);
        if (p.failure.call == nullptr && unlinkat(d.parent_fd, d.name.c_str(), AT_REMOVEDIR) != 0)
            p.failure = failure_of("remove", d.path, errno);
    }
    return std::move(p.failure);
}
