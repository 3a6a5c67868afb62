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
#include <deque>
#include <functional>
#include <mutex>
#include <new>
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
// Subdirectories found and not yet taken by a walk: the held directories
// are read this many at a time, so that memory does not grow with the
// width of a tree.
constexpr size_t batch = 64;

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
    // The top, handed in, and the directories below it kept open; only the
    // run's own thread adds to them, before the others start.
    std::vector<held_dir> held;
    std::mutex lock;           // guards what follows, up to out_of_memory
    size_t reading = 0;        // the held directory being read; all are read at held.size()
    std::deque<subtree> found; // subdirectories read and not yet taken
    removal_failure failure;   // the first of any walk
    std::atomic<bool> stopped {false};
    bool out_of_memory = false; // a walk could not allocate: one walk finishes the tree
    std::vector<std::thread> helpers;
    size_t walk_share = max_open_directories; // directories each walk may keep open
    std::atomic<size_t> removed {0};          // counted until the others start
    bool sharing = false;                     // the others were started
};

// Keeps the first failure of any walk as the tree's, and stops them all.
// The caller holds the lock.
void stop_locked(pool &p, removal_failure f)
{
    if (p.failure.call == nullptr)
        p.failure = std::move(f);
    p.stopped = true;
}

void stop_all(pool &p, removal_failure f)
{
    const std::lock_guard<std::mutex> guard(p.lock);
    stop_locked(p, std::move(f));
}

// Memory ran out in a walk: they all stop, and one walk finishes the tree.
void ran_out(pool &p)
{
    const std::lock_guard<std::mutex> guard(p.lock);
    p.out_of_memory = true;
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

// Reads on in the held directories until a batch of subdirectories is
// found or all are read: everything but the directories of the tree's file
// system goes at once, as the walk removes it. The caller holds the lock.
// False when the tree is to stop: a failure, or its caller interrupted it.
bool read_batch(pool &p)
{
    size_t found = 0;
    while (found < batch && p.reading < p.held.size()) {
        if (walks_stopped(p.setup))
            return false;
        const held_dir &h = p.held[p.reading];
        errno = 0;
        // Read by one thread at a time, under the lock.
        // cppcheck-suppress readdirCalled
        const struct dirent *d = readdir(h.stream);
        if (d == nullptr && errno != 0) {
            stop_locked(p, failure_of(walk_call, p.setup.entry_name, errno));
            return false;
        }
        if (d == nullptr) {
            p.reading++;
            continue;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        struct stat st;
        int error = 0;
        switch (remove_or_keep(dirfd(h.stream), d, p.setup.dev, &st, &error)) {
        case found::failed:
            stop_locked(p, failure_of("remove", h.path + "/" + d->d_name, error));
            return false;
        case found::removed: p.removed++; break;
        case found::other:
            if (removal_failure f =
                    remove_other(dirfd(h.stream), d->d_name, st, h.path + "/" + d->d_name, p.setup);
                f.call != nullptr) {
                stop_locked(p, std::move(f));
                return false;
            }
            break;
        case found::directory:
            p.found.push_back({p.reading, d->d_name, identity_of(st)});
            found++;
            break;
        }
    }
    return true;
}

// Takes the next subdirectory to remove into *t, reading on when none is
// waiting; false when there are none left or the walks stopped.
bool take(pool &p, subtree *t)
{
    const std::lock_guard<std::mutex> guard(p.lock);
    if (p.found.empty() && !read_batch(p))
        return false;
    if (p.found.empty() || p.stopped || walks_stopped(p.setup))
        return false;
    *t = std::move(p.found.front());
    p.found.pop_front();
    return true;
}

void take_subtrees(pool &p, bool own);

// Starts the other walks of a tree that has proven large, as many as there
// are CPUs and subtrees left and descriptors for two directories each; own
// is the run's own walk, if it is in a subtree now: its share of the
// descriptors shrinks to theirs before they start.
void share_out(pool &p, walk *own)
{
    p.sharing = true;
    size_t left = 0;
    {
        const std::lock_guard<std::mutex> guard(p.lock);
        left = p.reading < p.held.size() ? max_workers : p.found.size();
    }
    size_t walks = std::min({p.cpus, max_workers, left + 1});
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

// Takes subtrees until there are none left or the walks stopped. Memory
// that runs out stops them all, and one walk finishes the tree.
void take_subtrees(pool &p, bool own)
{
    try {
        subtree t;
        while (take(p, &t))
            walk_subtree(p, t, own);
    } catch (const std::bad_alloc &) {
        ran_out(p);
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

// Reads the top of the tree, breadth first, keeping directories open, until
// there are subtrees enough to share out among the walks or the top has no
// more below it; the rest of the held directories is read as walks need.
bool read_top(pool &p)
{
    const size_t most = held_room(dirfd(p.held[0].stream));
    const std::lock_guard<std::mutex> guard(p.lock);
    for (;;) {
        while (p.found.size() < 4 * p.cpus && p.reading < p.held.size())
            if (!read_batch(p))
                return false;
        if (p.found.size() >= 4 * p.cpus || p.found.empty() || p.held.size() >= most)
            return true;
        // Too few to share out: the first is read too, and what it holds is
        // shared out in its place.
        const subtree &t = p.found.front();
        held_dir h;
        h.parent_fd = dirfd(p.held[t.holder].stream);
        h.name = t.name;
        h.path = p.held[t.holder].path + "/" + t.name;
        int error = 0;
        h.stream = open_examined(h.parent_fd, t.name.c_str(), t.id, &error);
        // Descriptors ran short: fewer kept open, the rest to the walks.
        if (h.stream == nullptr && (error == EMFILE || error == ENFILE))
            return true;
        p.found.pop_front();
        if (h.stream == nullptr && error != EACCES) {
            stop_locked(p, open_failure(error, h.path, p.setup.entry_name));
            return false;
        }
        if (h.stream == nullptr) {
            // A directory that cannot be read can still be removed if it is empty.
            if (unlinkat(h.parent_fd, h.name.c_str(), AT_REMOVEDIR) == 0)
                continue;
            stop_locked(p, failure_of("remove", h.path, errno));
            return false;
        }
        p.held.push_back(std::move(h));
    }
}

// Shares the tree of p out among walks, once it has proven large.
void share_tree(pool &p)
{
    if (!read_top(p))
        return;
    p.walk_share = max_open_directories - p.held.size();
    if (p.removed >= objects_before_help)
        share_out(p, nullptr);
    take_subtrees(p, true);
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
    try {
        held_dir h;
        h.stream = top;
        h.path = path;
        p.held.push_back(std::move(h));
        share_tree(p);
    } catch (const std::bad_alloc &) {
        ran_out(p);
    }
    for (std::thread &t : p.helpers)
        t.join();
    // The directories read first, deepest first; the top stays.
    for (size_t k = p.held.size(); k-- > 1;) {
        const held_dir &d = p.held[k];
        closedir(d.stream);
        if (!p.stopped && !walks_stopped(setup) &&
            unlinkat(d.parent_fd, d.name.c_str(), AT_REMOVEDIR) != 0)
            p.failure = failure_of("remove", d.path, errno);
    }
    // Memory ran short for the walks together: one walk, which needs only
    // what its own depth takes, removes what is left, from the top again.
    if (p.out_of_memory && p.failure.call == nullptr && !walks_stopped(setup)) {
        rewinddir(top);
        return empty_directory(top, path, setup);
    }
    return std::move(p.failure);
}
