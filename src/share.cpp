// A large tree removed by as many walks at once as the process has CPUs to
// run them on: its top directories are read first and kept open, and the
// subdirectories found in them are shared out, one walk each, through an
// atomic index. Every walk has descriptors of its own and keeps to the rules
// of the single walk; the first failure stops them all.
// libc++'s <mutex> calls glibc's pthread_cond_clockwait, which glibc
// declares for GNU sources only, also in a build against strict POSIX
// headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "share.h"

#include <fcntl.h>
#include <unistd.h>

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

#include "resources.h"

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
    bool kept = false; // directly in the top, whose own entries stay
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

// Keeps the first failure of any walk as the tree's, or notes that memory
// ran out in one (then one walk finishes the tree), and stops them all.
// The caller holds the lock.
void stop_locked(pool &p, removal_failure f, bool out_of_memory = false)
{
    if (p.failure.call == nullptr)
        p.failure = std::move(f);
    p.out_of_memory = p.out_of_memory || out_of_memory;
    p.stopped = true;
}

void stop_all(pool &p, removal_failure f, bool out_of_memory = false)
{
    const std::lock_guard<std::mutex> guard(p.lock);
    stop_locked(p, std::move(f), out_of_memory);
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
        // Read by one thread at a time, under the lock.
        step s = next_step(h.stream, h.path, p.setup,
                           p.reading == 0 ? p.setup.top : entry_fate::removed);
        if (s.what == step::failed) {
            stop_locked(p, std::move(s.failure));
            return false;
        }
        p.reading += s.what == step::end ? 1 : 0;
        p.removed += s.what == step::done ? 1 : 0;
        if (s.what == step::enter) {
            p.found.push_back({p.reading, s.name, s.id});
            found++;
        }
    }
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

// Takes the next subdirectory to remove into *t, reading on when none is
// waiting; false when there are none left or the walks stopped.
bool take(pool &p, subtree *t)
{
    const std::lock_guard<std::mutex> guard(p.lock);
    if ((p.found.empty() && !read_batch(p)) || p.found.empty() || p.stopped ||
        walks_stopped(p.setup))
        return false;
    *t = std::move(p.found.front());
    p.found.pop_front();
    return true;
}

// Takes subtrees and removes each with a walk of its own until there are
// none left or the walks stopped; own is the run's thread, whose walks
// count what they remove until the others start. Memory that runs out
// stops them all, and one walk finishes the tree.
void take_subtrees(pool &p, bool own)
{
    walk_setup s = p.setup;
    s.stopped = &p.stopped;
    if (own && !p.sharing)
        s.after_removal = [&p](walk &w) {
            if (!p.sharing && ++p.removed == objects_before_help)
                share_out(p, &w);
        };
    try {
        subtree t;
        while (take(p, &t)) {
            const held_dir &h = p.held[t.holder];
            s.max_open = p.walk_share;
            removal_failure f =
                remove_subtree(dirfd(h.stream), t.name.c_str(), t.id, h.path + "/" + t.name, s,
                               t.holder == 0 && p.setup.top == entry_fate::kept);
            if (f.call != nullptr)
                stop_all(p, std::move(f));
        }
    } catch (const std::bad_alloc &) {
        stop_all(p, {}, true);
    }
}

// Reads the top of the tree, breadth first, keeping directories open, until
// there are subtrees enough to share out among the walks or the top has no
// more below it; the rest of the held directories is read as walks need.
bool read_top(pool &p)
{
    const size_t most = held_room(dirfd(p.held[0].stream), max_held);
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
        h.kept = t.holder == 0 && p.setup.top == entry_fate::kept;
        int error = 0;
        h.stream = open_examined(h.parent_fd, t.name.c_str(), t.id, &error);
        // Descriptors ran short: fewer kept open, the rest to the walks.
        if (h.stream == nullptr && (error == EMFILE || error == ENFILE))
            return true;
        p.found.pop_front();
        if (h.stream != nullptr)
            p.held.push_back(std::move(h));
        else if (removal_failure f =
                     h.kept && error == EACCES
                         ? removal_failure {}
                         : unopened(h.parent_fd, h.name.c_str(), error, h.path, p.setup.entry_name);
                 f.call != nullptr) {
            stop_locked(p, std::move(f));
            return false;
        }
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
        stop_all(p, {}, true);
    }
    for (std::thread &t : p.helpers)
        t.join();
    // The directories read first, deepest first, up to the first that
    // cannot be removed; the top stays, and so do those directly in it
    // whose removal waits for the top's own entries.
    for (size_t k = p.held.size(); k-- > 1;) {
        const held_dir &d = p.held[k];
        closedir(d.stream);
        if (!d.kept && !p.stopped && !walks_stopped(setup) &&
            unlinkat(d.parent_fd, d.name.c_str(), AT_REMOVEDIR) != 0)
            stop_all(p, failure_of(remove_call, d.path, errno));
    }
    // Memory ran short for the walks together: one walk, which needs only
    // what its own depth takes, removes what is left, from the top again.
    if (p.out_of_memory && p.failure.call == nullptr && !walks_stopped(setup)) {
        rewinddir(top);
        return empty_directory(top, path, setup);
    }
    return std::move(p.failure);
}
