// The removal walk. It works on directory descriptors, never on paths:
// every object is looked up by name in a directory that is already open and
// verified, so a directory swapped for a symbolic link while the walk runs
// cannot lead it outside the tree, and depth is limited by memory alone.
// A large tree is removed by as many walks at once as the process has CPUs
// to run them on: its top directories are read first and kept open, and the
// subdirectories found in them are shared out, one walk each.
// statx, which tells a bind mount on Linux, and the affinity call are
// needed there also in a build against strict POSIX headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/sysmacros.h>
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
#include <vector>

#include "options.h"
#include "resolve.h"

// The call named when a walk cannot start or a directory cannot be read. The
// walk once was nftw's, and the name stays because it is the one that users
// and their scripts see in messages.
static const char walk_call[] = "nftw";

// What a directory that changed under the walk is reported with.
static const char replaced_text[] = "Directory replaced during removal";
// What an operand is reported with when another object has taken its name
// since the entry list was made.
static const char not_examined_text[] = "Replaced since it was examined";

namespace {

// At most this many directories are open at once, in all walks of a tree
// together; a walk closes the shallowest ones beyond its share and re-opens
// them on the way back up.
constexpr size_t max_open_directories = 64;
// At most this many walks remove one tree.
constexpr size_t max_workers = 8;
// At most this many directories are read first and kept open so that what
// lies below them can be shared out.
constexpr size_t max_held = 16;
// Objects that the run's own walk removes before it shares a tree out: a
// smaller tree is gone before a thread would have started.
constexpr size_t objects_before_help = 512;

// One directory on the way down from the operand to the one being read.
struct level {
    DIR *stream = nullptr; // null while closed to save descriptors
    dev_t dev = 0;         // identity checked whenever it is opened
    ino_t ino = 0;
    size_t name_offset = 0; // its name in walk::path
    size_t path_length = 0; // walk::path up to and including its name
};

struct pool;

struct walk {
    const char *entry_name = nullptr;
    std::string path; // for messages only
    // The operand's own part of path; no length at all in the walk of a
    // subtree, whose paths all lie below the operand.
    size_t root_length = 0;
    dev_t dev = 0;      // the entry's file system; the walk never leaves it
    int parent_fd = -1; // the directory that holds the walk's top, open throughout
    bool hold_signals = false;
    size_t max_open = max_open_directories; // its share of the open directories
    std::vector<level> levels;
    size_t first_open = 0; // levels below this index are closed
    removal_failure failure;
    pool *shared = nullptr; // the walks of the same tree, if it is shared out
    bool may_share = false; // the run's own walk, which starts the others
};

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
    struct stat st {}; // as examined
};

// The walks that remove one tree together, and what they share.
struct pool {
    const char *entry_name = nullptr;
    dev_t dev = 0;
    size_t cpus = 1;
    std::vector<held_dir> held;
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

// Records what stopped the walk, with errno unless text says otherwise;
// returns false for the caller to pass up.
bool stop(walk &w, const char *call, const char *path, const char *text = nullptr)
{
    w.failure.call = call;
    w.failure.path = path;
    w.failure.error = errno;
    w.failure.text = text;
    return false;
}

// The object at w.path for messages; the operand itself as it was given.
const char *shown_path(const walk &w)
{
    return w.path.size() == w.root_length ? w.entry_name : w.path.c_str();
}

// The removal of the object at w.path failed.
bool failed_removal(walk &w)
{
    return stop(w, "remove", shown_path(w));
}

// The directory at w.path is no longer the one examined: it was replaced, or
// moved away, while the walk ran. The walk stops rather than remove what it
// did not examine.
bool replaced(walk &w)
{
    return stop(w, "remove", shown_path(w), replaced_text);
}

// The walk itself cannot go on: a directory cannot be read or re-opened.
bool failed_walk(walk &w)
{
    return stop(w, walk_call, w.entry_name);
}

// Holds the signals that stop a run, if asked to, for the operand's own
// removal.
void hold_for_log(const walk &w)
{
    if (w.hold_signals)
        hold_stop_signals();
}

// Examines name in dir_fd without following a link. Where the platform tells,
// also reports whether it is the root of a mount (1, else 0; -1 where it
// cannot tell), which a bind mount of the same device is, although its
// device number is the same as its parent's.
int examine(int dir_fd, const char *name, struct stat *st, int *mount_root)
{
    *mount_root = -1;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_INO, &sx) == 0) {
        st->st_mode = sx.stx_mode;
        st->st_ino = sx.stx_ino;
        st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
            *mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
        return 0;
    }
    if (errno != ENOSYS)
        return -1;
#endif
    return fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW);
}

// How many directories the walk has open.
size_t open_count(const walk &w)
{
    return w.levels.size() - w.first_open;
}

// Closes the shallowest open directory but the one being read; false if
// there is none.
bool close_shallowest(walk &w)
{
    if (w.first_open + 1 >= w.levels.size())
        return false;
    closedir(w.levels[w.first_open].stream);
    w.levels[w.first_open].stream = nullptr;
    w.first_open++;
    return true;
}

// Closes every directory the walk still has open, after it stopped.
void close_all(walk &w)
{
    for (level &l : w.levels)
        if (l.stream != nullptr)
            closedir(l.stream);
    w.levels.clear();
}

// Opens a directory relative to dir_fd, closing ancestors when descriptors
// run short, and checks that it is the object expected; when another object
// has taken its place, sets *other and returns null.
DIR *open_directory(walk &w, int dir_fd, const char *name, dev_t dev, ino_t ino, bool *other)
{
    *other = false;
    int fd;
    while ((fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0 &&
           (errno == EMFILE || errno == ENFILE) && close_shallowest(w)) {
    }
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close_keeping_errno(fd);
        return nullptr;
    }
    if (st.st_dev != dev || st.st_ino != ino) {
        close(fd);
        *other = true;
        return nullptr;
    }
    DIR *stream = fdopendir(fd);
    if (stream == nullptr)
        close_keeping_errno(fd);
    return stream;
}

// Removes the directory at w.path, name in dir_fd, which must be empty.
bool remove_directory(walk &w, int dir_fd, const char *name, size_t name_offset)
{
    if (w.path.size() == w.root_length)
        hold_for_log(w);
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0)
        return failed_removal(w);
    w.path.resize(name_offset > 0 ? name_offset - 1 : 0);
    return true;
}

// Opens the directory name (already appended to w.path) in dir_fd; null when
// it is not there to be read, the walk stopped or, for a directory that
// cannot be read, its removal done (*gone) as far as it went.
DIR *open_examined(walk &w, int dir_fd, const char *name, size_t name_offset, const struct stat &st,
                   bool *gone)
{
    *gone = false;
    bool other = false;
    DIR *stream = open_directory(w, dir_fd, name, st.st_dev, st.st_ino, &other);
    if (stream != nullptr)
        return stream;
    if (other)
        return replaced(w), nullptr;
    // A directory that cannot be read can still be removed if it is empty.
    if (errno == EACCES)
        *gone = remove_directory(w, dir_fd, name, name_offset);
    else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
        failed_walk(w);
    else {
        // Replaced by a symbolic link or a file since it was examined:
        // O_NOFOLLOW answers a link with ELOOP on Linux, EMLINK on FreeBSD.
        if (errno == ELOOP || errno == EMLINK)
            errno = ENOTDIR;
        failed_removal(w);
    }
    return nullptr;
}

// Enters the directory name (already appended to w.path) in dir_fd.
bool enter(walk &w, int dir_fd, const char *name, size_t name_offset, const struct stat &st)
{
    bool gone = false;
    DIR *stream = open_examined(w, dir_fd, name, name_offset, st, &gone);
    if (stream == nullptr)
        return gone;
    level l;
    l.stream = stream;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.name_offset = name_offset;
    l.path_length = w.path.size();
    w.levels.push_back(l);
    if (open_count(w) + 1 > w.max_open)
        close_shallowest(w);
    return true;
}

// Whether the directory itself says that an entry is not a directory.
bool known_non_directory(const struct dirent *d)
{
#ifdef DT_DIR
    return d->d_type != DT_DIR && d->d_type != DT_UNKNOWN;
#else
    (void)d;
    return false;
#endif
}

// What became of an object found in a directory.
enum class found { removed, directory, failed };

// Removes the object d in dir_fd (at w.path), unless it is a directory of
// the walk's file system, which is left to be entered, examined in *st.
found remove_or_keep(walk &w, int dir_fd, const struct dirent *d, struct stat *st)
{
    const char *name = d->d_name;
    int mount_root = -1;
    *st = {};
    // Where the directory tells the type, a non-directory needs no examining:
    // unlinkat removes neither a directory nor a link's target, so one that
    // changed in the meantime only makes it fail.
    if (known_non_directory(d))
        st->st_mode = S_IFREG;
    else if (examine(dir_fd, name, st, &mount_root) != 0)
        return failed_removal(w), found::failed;
    if (!S_ISDIR(st->st_mode)) {
        // unlinkat never follows a symbolic link: a link goes, its target stays.
        if (unlinkat(dir_fd, name, 0) != 0)
            return failed_removal(w), found::failed;
    } else if (st->st_dev == w.dev && mount_root != 1) {
        return found::directory;
    } else if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        // Another file system is never entered. An empty directory there,
        // such as the placeholder that a btrfs snapshot holds where its
        // source held a subvolume, goes as any empty directory goes; a mount
        // point cannot be removed, and nothing of what it shows is touched.
        return failed_removal(w), found::failed;
    }
    return found::removed;
}

void share_out(pool &p, walk *own);

// Removes one object found in the directory being read.
bool remove_child(walk &w, const struct dirent *d)
{
    const int dir_fd = dirfd(w.levels.back().stream);
    const size_t parent_length = w.path.size();
    w.path += '/';
    w.path += d->d_name;
    struct stat st;
    switch (remove_or_keep(w, dir_fd, d, &st)) {
    case found::failed: return false;
    case found::directory: return enter(w, dir_fd, d->d_name, parent_length + 1, st);
    case found::removed: break;
    }
    w.path.resize(parent_length);
    if (w.may_share && ++w.shared->removed == objects_before_help)
        share_out(*w.shared, &w);
    return true;
}

// Re-opens the closed parent of the deepest directory through its "..".
bool reopen_parent(walk &w)
{
    const size_t index = w.levels.size() - 2;
    level &parent = w.levels[index];
    bool other = false;
    DIR *stream =
        open_directory(w, dirfd(w.levels.back().stream), "..", parent.dev, parent.ino, &other);
    if (other) {
        // The directory was moved away from the parent it was entered from.
        w.path.resize(parent.path_length);
        return replaced(w);
    }
    if (stream == nullptr)
        return failed_walk(w);
    parent.stream = stream;
    w.first_open = index;
    return true;
}

// Leaves the deepest directory, now empty, and removes it.
bool leave(walk &w)
{
    if (w.levels.size() > 1 && w.levels[w.levels.size() - 2].stream == nullptr && !reopen_parent(w))
        return false;
    const level top = w.levels.back();
    w.levels.pop_back();
    if (w.first_open > w.levels.size())
        w.first_open = w.levels.size();
    closedir(top.stream);
    const int parent_fd = w.levels.empty() ? w.parent_fd : dirfd(w.levels.back().stream);
    w.path.resize(top.path_length);
    return remove_directory(w, parent_fd, w.path.c_str() + top.name_offset, top.name_offset);
}

// Reads and empties directories until the walk is back above its top, stops
// at an object it cannot remove, or another walk of the tree stopped.
bool run_walk(walk &w)
{
    while (!w.levels.empty()) {
        if (w.shared != nullptr && w.shared->stopped.load(std::memory_order_relaxed))
            return false;
        errno = 0;
        // Each stream is read by one thread alone: readdir is safe, and
        // readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        const struct dirent *d = readdir(w.levels.back().stream);
        bool going_on = true;
        if (d == nullptr)
            going_on = errno == 0 ? leave(w) : failed_walk(w);
        else if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            going_on = remove_child(w, d);
        if (!going_on)
            return false;
    }
    return true;
}

// The CPUs that the process may run on, as nproc counts them.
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

// The same, counted once a run.
size_t usable_cpus()
{
    static const size_t cpus = count_cpus();
    return cpus;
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

// Removes subtree t with a walk of its own; the first failure of any walk
// stops them all and is the tree's.
void remove_subtree(pool &p, const subtree &t, bool own)
{
    const held_dir &h = p.held[t.holder];
    walk w;
    w.entry_name = p.entry_name;
    w.path = h.path + "/" + t.name;
    w.root_length = std::string::npos;
    w.dev = p.dev;
    w.parent_fd = dirfd(h.stream);
    w.max_open = p.walk_share;
    w.shared = &p;
    w.may_share = own && !p.sharing;
    if (!(enter(w, w.parent_fd, t.name.c_str(), h.path.size() + 1, t.st) && run_walk(w)) &&
        w.failure.call != nullptr) {
        const std::lock_guard<std::mutex> guard(p.lock);
        if (p.failure.call == nullptr)
            p.failure = w.failure;
        p.stopped = true;
    }
    close_all(w);
}

// Takes subtrees until there are none left or the walks stopped; own is the
// run's thread.
void take_subtrees(pool &p, bool own)
{
    for (;;) {
        if (p.stopped.load(std::memory_order_relaxed))
            return;
        const size_t i = p.next.fetch_add(1);
        if (i >= p.subtrees.size())
            return;
        remove_subtree(p, p.subtrees[i], own);
    }
}

// Starts the other walks of a tree that has proven large, as many as there
// are CPUs and subtrees left and descriptors for two directories each; own
// is the run's own walk, if it is in a subtree now: its share of the
// descriptors shrinks to theirs.
void share_out(pool &p, walk *own)
{
    p.sharing = true;
    const size_t taken = std::min(p.next.load(), p.subtrees.size());
    size_t walks = std::min({p.cpus, max_workers, p.subtrees.size() - taken + 1});
    if (walks < 2)
        return;
    const size_t open = own != nullptr ? open_count(*own) : 0;
    const size_t room = max_open_directories - p.held.size();
    const size_t descriptors =
        std::min(room, open + free_descriptors(dirfd(p.held[0].stream), room));
    walks = std::min(walks, descriptors / 2);
    if (walks < 2)
        return;
    p.walk_share = descriptors / walks;
    if (own != nullptr) {
        own->may_share = false;
        own->max_open = p.walk_share;
        while (open_count(*own) > own->max_open && close_shallowest(*own)) {
        }
    }
    for (size_t i = 1; i < walks; i++) {
        try {
            p.helpers.emplace_back(take_subtrees, std::ref(p), false);
        } catch (const std::system_error &) {
            break; // fewer walks, then
        }
    }
}

// Reads held directory k to its end: everything but the directories of the
// tree's file system goes at once, as the walk removes it; each of those is
// a subtree for a walk.
bool read_held(pool &p, walk &w, size_t k)
{
    DIR *stream = p.held[k].stream;
    for (;;) {
        errno = 0;
        // cppcheck-suppress readdirCalled
        const struct dirent *d = readdir(stream);
        if (d == nullptr)
            return errno == 0 || failed_walk(w);
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        w.path = p.held[k].path + "/" + d->d_name;
        subtree t;
        switch (remove_or_keep(w, dirfd(stream), d, &t.st)) {
        case found::failed: return false;
        case found::removed: p.removed++; break;
        case found::directory:
            t.holder = k;
            t.name = d->d_name;
            p.subtrees.push_back(std::move(t));
            break;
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
// open, until there are subtrees enough to share out among the walks.
bool read_top(pool &p, walk &w, size_t *first)
{
    const size_t most = held_room(dirfd(p.held[0].stream));
    if (!read_held(p, w, 0))
        return false;
    while (*first < p.subtrees.size() && p.subtrees.size() - *first < 4 * p.cpus &&
           p.held.size() < most) {
        const subtree &t = p.subtrees[*first];
        held_dir h;
        h.parent_fd = dirfd(p.held[t.holder].stream);
        h.name = t.name;
        h.path = p.held[t.holder].path + "/" + t.name;
        w.path = h.path;
        bool gone = false;
        h.stream = open_examined(w, h.parent_fd, t.name.c_str(), h.path.size() - t.name.size(),
                                 t.st, &gone);
        if (h.stream == nullptr && w.failure.call == walk_call &&
            (w.failure.error == EMFILE || w.failure.error == ENFILE)) {
            // Descriptors ran short: fewer kept open, the rest to the walks.
            w.failure = removal_failure {};
            break;
        }
        ++*first;
        if (gone)
            continue;
        if (h.stream == nullptr)
            return false;
        p.held.push_back(std::move(h));
        if (!read_held(p, w, p.held.size() - 1))
            return false;
    }
    return true;
}

// Removes the tree of the operand whose directory is the walk's only level,
// with as many walks as the CPUs, the subtrees and the descriptors allow.
bool remove_shared(walk &w, const std::string &last, size_t cpus)
{
    pool p;
    p.entry_name = w.entry_name;
    p.dev = w.dev;
    p.cpus = cpus;
    held_dir top;
    top.stream = w.levels[0].stream;
    top.parent_fd = w.parent_fd;
    top.name = last;
    top.path = w.path;
    w.levels.clear();
    p.held.push_back(std::move(top));
    size_t first = 0;
    bool going_on = read_top(p, w, &first);
    if (going_on) {
        p.next = first;
        p.walk_share = max_open_directories - p.held.size();
        if (p.removed >= objects_before_help)
            share_out(p, nullptr);
        take_subtrees(p, true);
        for (std::thread &t : p.helpers)
            t.join();
        if (p.failure.call != nullptr) {
            w.failure = p.failure;
            going_on = false;
        }
    }
    // The directories read first, deepest first, the operand's last.
    for (size_t k = p.held.size(); k-- > 0;) {
        held_dir &h = p.held[k];
        closedir(h.stream);
        if (!going_on)
            continue;
        w.path = h.path;
        if (k == 0)
            hold_for_log(w);
        if (unlinkat(h.parent_fd, h.name.c_str(), AT_REMOVEDIR) != 0)
            going_on = failed_removal(w);
    }
    return going_on;
}

// Whether a subvolume that could not be deleted as one is left to the walk:
// the call is missing (not btrfs, an older kernel), not permitted (a user
// without user_subvol_rm_allowed), or refused for nested subvolumes inside.
bool walk_instead(int error)
{
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
           error == EACCES || error == ENOTEMPTY;
}

// Removes the operand whose last component is last in w.parent_fd.
bool remove_operand(walk &w, const std::string &last, size_t base, const identity &examined)
{
    struct stat st;
    int mount_root = -1;
    if (examine(w.parent_fd, last.c_str(), &st, &mount_root) != 0)
        return failed_walk(w);
    // Another object under the operand's name, whatever it is, was never
    // examined: it may be one that the schedule keeps.
    if (st.st_dev != examined.dev || st.st_ino != examined.ino)
        return stop(w, "remove", w.entry_name, not_examined_text);
    if (!S_ISDIR(st.st_mode)) {
        hold_for_log(w);
        return unlinkat(w.parent_fd, last.c_str(), 0) == 0 || stop(w, "remove", w.entry_name);
    }
    // The root directory under another name, such as a bind mount of it.
    if (is_root(st)) {
        errno = EBUSY;
        return stop(w, "remove", w.entry_name);
    }
    w.dev = st.st_dev;
    if (!enter(w, w.parent_fd, last.c_str(), base, st))
        return false;
    // The root of a btrfs subvolume, read-only snapshots included, goes as
    // one subvolume, as btrfs subvolume delete deletes it, unless it is
    // mounted there; by the walk where that cannot be done.
    uint64_t id = 0;
    if (mount_root == 0 && !w.levels.empty() &&
        subvolume_root(dirfd(w.levels.back().stream), &id)) {
        hold_for_log(w);
        const int error = delete_subvolume(w.parent_fd, id);
        if (error == 0) {
            close_all(w);
            return true;
        }
        if (!walk_instead(error)) {
            errno = error;
            return stop(w, "remove", w.entry_name);
        }
        if (w.hold_signals)
            release_stop_signals();
    }
    // A tree is shared out among walks where the process may run on more
    // than one CPU; a process pinned to one walks alone, as it always did.
    const size_t cpus = usable_cpus();
    if (!w.levels.empty() && cpus > 1)
        return remove_shared(w, last, cpus);
    return run_walk(w);
}

} // namespace

removal_failure remove_tree(const char *path, const identity &examined, bool hold_signals)
{
    const operand o = split(path);
    walk w;
    w.entry_name = path;
    w.hold_signals = hold_signals;
    if (const int error = refusal(o)) {
        errno = error;
        stop(w, "remove", path);
        return w.failure;
    }
    w.path = o.path;
    w.root_length = w.path.size();
    bool unsafe = false;
    w.parent_fd = open_parent(o.base == 0 ? std::string(".") : w.path.substr(0, o.base), &unsafe);
    // A step of the way that another user could have redirected: nothing of
    // this operand is touched.
    if (unsafe) {
        errno = EPERM;
        stop(w, "remove", path);
    } else if (w.parent_fd < 0) {
        failed_walk(w);
    } else if (!remove_operand(w, o.path.substr(o.base), o.base, examined)) {
        close_all(w);
    }
    return w.failure;
}
