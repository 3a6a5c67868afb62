// The removal walk. It works on directory descriptors, never on paths:
// every object is looked up by name in a directory that is already open and
// verified, so a directory swapped for a symbolic link while the walk runs
// cannot lead it outside the tree, and depth is limited by memory alone.
// statx, which tells a bind mount on Linux, is needed there also in a build
// against strict POSIX headers: without it the walk would cross one.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstring>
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

// At most this many directories are open at once; the walk closes the
// shallowest ones beyond it and re-opens them on the way back up.
constexpr size_t max_open_directories = 64;

// One directory on the way down from the operand to the one being read.
struct level {
    DIR *stream = nullptr; // null while closed to save descriptors
    dev_t dev = 0;         // identity checked whenever it is opened
    ino_t ino = 0;
    size_t name_offset = 0; // its name in walk::path
    size_t path_length = 0; // walk::path up to and including its name
};

struct walk {
    const char *entry_name = nullptr;
    std::string path;       // for messages only
    size_t root_length = 0; // the operand's own part of path
    dev_t dev = 0;          // the entry's file system; the walk never leaves it
    int parent_fd = -1;     // the operand's parent, open for the whole walk and after
    bool hold_signals = false;
    std::vector<level> levels;
    size_t first_open = 0; // levels below this index are closed
    removal_failure failure;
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

// Enters the directory name (already appended to w.path) in dir_fd.
bool enter(walk &w, int dir_fd, const char *name, size_t name_offset, const struct stat &st)
{
    bool other = false;
    DIR *stream = open_directory(w, dir_fd, name, st.st_dev, st.st_ino, &other);
    if (other)
        return replaced(w);
    if (stream == nullptr) {
        // A directory that cannot be read can still be removed if it is empty.
        if (errno == EACCES)
            return remove_directory(w, dir_fd, name, name_offset);
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            return failed_walk(w);
        // Replaced by a symbolic link or a file since it was examined:
        // O_NOFOLLOW answers a link with ELOOP on Linux, EMLINK on FreeBSD.
        if (errno == ELOOP || errno == EMLINK)
            errno = ENOTDIR;
        return failed_removal(w);
    }
    level l;
    l.stream = stream;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.name_offset = name_offset;
    l.path_length = w.path.size();
    w.levels.push_back(l);
    if (w.levels.size() - w.first_open + 1 > max_open_directories)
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

// Removes one object found in the directory being read.
bool remove_child(walk &w, const struct dirent *d)
{
    const char *name = d->d_name;
    const int dir_fd = dirfd(w.levels.back().stream);
    const size_t parent_length = w.path.size();
    w.path += '/';
    w.path += name;
    struct stat st {};
    int mount_root = -1;
    // Where the directory tells the type, a non-directory needs no examining:
    // unlinkat removes neither a directory nor a link's target, so one that
    // changed in the meantime only makes it fail.
    if (known_non_directory(d))
        st.st_mode = S_IFREG;
    else if (examine(dir_fd, name, &st, &mount_root) != 0)
        return failed_removal(w);
    if (!S_ISDIR(st.st_mode)) {
        // unlinkat never follows a symbolic link: a link goes, its target stays.
        if (unlinkat(dir_fd, name, 0) != 0)
            return failed_removal(w);
    } else if (st.st_dev == w.dev && mount_root != 1) {
        return enter(w, dir_fd, name, parent_length + 1, st);
    } else if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        // Another file system is never entered. An empty directory there,
        // such as the placeholder that a btrfs snapshot holds where its
        // source held a subvolume, goes as any empty directory goes; a mount
        // point cannot be removed, and nothing of what it shows is touched.
        return failed_removal(w);
    }
    w.path.resize(parent_length);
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

// Reads and empties directories until the walk is back above the operand or
// stops at an object it cannot remove.
bool run_walk(walk &w)
{
    while (!w.levels.empty()) {
        errno = 0;
        // One thread, one stream each: readdir is safe; readdir_r is deprecated.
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
