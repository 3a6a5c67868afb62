// How one operand goes. Its parent is opened once, safely; the object at its
// name must be the one examined; a btrfs subvolume goes whole, a directory
// is emptied by one walk or, where the process may run on several CPUs, by
// several, and the operand itself is removed last, in one place, with the
// stop signals held around it when its removal is logged. While a directory
// is emptied they are held too, so that one that comes leaves it with the
// time it had.
#include "remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "btrfs.h"
#include "filesystem.h"
#include "resources.h"
#include "share.h"
#include "signals.h"

// What an operand is reported with when another object has taken its name
// since the entry list was made.
static const char not_examined_text[] = "Replaced since it was examined";
// What an operand is reported with when it is the root of a mount: it
// cannot be removed, and emptying it would delete what the mount shows,
// which may be a kept tree seen again through a bind mount.
static const char mount_point_text[] = "Is a mount point";

namespace {

// One operand on its way out.
struct target {
    const removal *r = nullptr;
    const char *name = nullptr; // as given: the name its messages show
    operand_way way;
    const char *last = nullptr; // its last component, in way
};

// The failure of the operand t itself, for error or text.
removal_failure own_failure(const target &t, int error, const char *text = nullptr)
{
    return failure_of(remove_call, t.name, error, text);
}

// Removes the operand's own name, the last step of its removal: a file or a
// link (flags 0), or an empty directory (AT_REMOVEDIR). A removal that is
// logged is logged at once, with the stop signals held from just before
// it; the caller releases them.
removal_failure remove_name(const target &t, int flags)
{
    if (t.r->removed)
        hold_stop_signals();
    const int error = unlinkat(t.way.parent_fd, t.last, flags) == 0 ? 0 : errno;
    if (error == 0 && t.r->removed)
        t.r->removed();
    return error == 0 ? removal_failure {} : own_failure(t, error);
}

// f, once the stop signals held for it are released: one that came ends
// the process now.
removal_failure released(removal_failure f)
{
    release_stop_signals();
    return f;
}

// Gives the directory open as fd the time it had when examined as st.
void set_time_back(int fd, const removal &r, const struct stat &st)
{
    if (r.time_kind == 0)
        return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (r.time_kind == 'a')
        times[0] = st.st_atim;
    else
        times[1] = st.st_mtim;
    futimens(fd, times);
}

// Whether the directory open as fd, examined as st, is the root of a mount
// where examine could not tell: on another device than the directory that
// holds it, and not a btrfs subvolume, which has a device of its own.
bool other_mount(const target &t, int fd, const struct stat &st)
{
    struct stat parent;
    uint64_t id = 0;
    return fstat(t.way.parent_fd, &parent) == 0 && parent.st_dev != st.st_dev &&
           !subvolume_root(fd, &id);
}

// Empties the directory operand open as dir, of file system dev: first
// every directory in it, then what lies directly in it, so that its own
// time stays as it was for all but the last moments; a kill that nothing
// can catch leaves it dated as it was examined.
removal_failure empty_operand(const target &t, DIR *dir, dev_t dev)
{
    walk_setup setup;
    setup.entry_name = t.name;
    setup.dev = dev;
    setup.interrupted = &stop_signal_held;
    setup.top = entry_fate::kept;
    // A tree is shared out among walks where the process may run on more
    // than one CPU; a process pinned to one walks alone.
    const size_t cpus = usable_cpus();
    removal_failure f = cpus > 1 ? empty_shared(dir, t.way.o.path, setup, cpus)
                                 : empty_directory(dir, t.way.o.path, setup);
    if (f.call != nullptr || walks_stopped(setup))
        return f;
    rewinddir(dir);
    setup.top = entry_fate::emptied;
    return empty_directory(dir, t.way.o.path, setup);
}

// Removes the directory operand open as dir, examined as st, which is not
// the root of a mount. *removed says whether it went: a stop signal held
// meanwhile leaves it in place without a failure.
removal_failure remove_directory(const target &t, DIR *dir, const struct stat &st, bool *removed)
{
    // The root of a btrfs subvolume, read-only snapshots included, goes as
    // one subvolume where that is safe, never where it is mounted; else by
    // the walk.
    uint64_t id = 0;
    removal_failure f;
    if (subvolume_root(dirfd(dir), &id) &&
        decided_whole(delete_subvolume(t.way.parent_fd, dirfd(dir), id, t.name), t.name, &f)) {
        *removed = f.call == nullptr;
        if (*removed && t.r->removed)
            t.r->removed();
        return f;
    }
    f = empty_operand(t, dir, st.st_dev);
    if (f.call != nullptr || stop_signal_held)
        return f;
    f = remove_name(t, AT_REMOVEDIR);
    *removed = f.call == nullptr;
    return f;
}

// Removes the operand t, which must still be the object examined.
removal_failure remove_operand(const target &t)
{
    struct stat st;
    int mount_root = -1;
    if (const int error = examine(t.way.parent_fd, t.last, &st, &mount_root))
        return failure_of(walk_call, t.name, error);
    // Another object under the operand's name, whatever it is, was never
    // examined: it may be one that the schedule keeps.
    if (!same_object(st, t.r->examined))
        return own_failure(t, 0, not_examined_text);
    if (mount_root == 1)
        return own_failure(t, 0, mount_point_text);
    if (!S_ISDIR(st.st_mode))
        return released(remove_name(t, 0));
    // The root directory under another name, such as a bind mount of it.
    if (is_root(st))
        return own_failure(t, EBUSY);
    int error = 0;
    DIR *dir = open_examined(t.way.parent_fd, t.last, t.r->examined, &error);
    // An operand that cannot be read goes where it is empty, as a directory
    // in a tree does (see unopened).
    if (dir == nullptr && error == EACCES)
        return released(remove_name(t, AT_REMOVEDIR));
    if (dir == nullptr)
        return open_failure(error, t.name, t.name);
    if (mount_root == -1 && other_mount(t, dirfd(dir), st)) {
        closedir(dir);
        return own_failure(t, 0, mount_point_text);
    }
    // A stop signal that comes while the directory is emptied waits for the
    // walks to stop and for the directory to get its time back: a half
    // removed backup dated by the stop would look like the newest one.
    hold_stop_signals();
    bool removed = false;
    removal_failure f;
    try {
        f = remove_directory(t, dir, st, &removed);
    } catch (const std::bad_alloc &) {
        // Its own name, which needs no memory to be said.
        f = failure_of(walk_call, std::string(), ENOMEM);
    }
    // Through the directory's own descriptor, so that nothing put in its
    // place can be given the time.
    if (!removed)
        set_time_back(dirfd(dir), *t.r, st);
    closedir(dir);
    return released(std::move(f));
}

} // namespace

removal_failure remove_tree(const removal &r)
{
    try {
        target t;
        t.r = &r;
        t.name = r.path;
        t.way = resolve_operand(r.path);
        t.last = last_of(t.way.o);
        switch (t.way.stop) {
        case way_stop::none: return remove_operand(t);
        case way_stop::refused: return failure_of(remove_call, r.path, t.way.error);
        // A step of the way that another user could have redirected:
        // nothing of this operand is touched.
        case way_stop::unsafe: return failure_of(remove_call, r.path, EPERM);
        case way_stop::unreachable: break;
        }
        return failure_of(walk_call, r.path, t.way.error);
    } catch (const std::bad_alloc &) {
        return failure_of(walk_call, std::string(), ENOMEM);
    }
}
