// The removal walk. It works on directory descriptors, never on paths:
// every object is looked up by name in a directory that is already open and
// verified, so a directory swapped for a symbolic link while the walk runs
// cannot lead it outside the tree, and depth is limited by memory alone.
#include "walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "btrfs.h"
#include "filesystem.h"

const char walk_call[] = "nftw";

// What a directory that changed under the walk is reported with.
static const char replaced_text[] = "Directory replaced during removal";

namespace {

// One directory on the way down from the walk's top to the one being read.
struct level {
    DIR *stream = nullptr;  // null while closed to save descriptors
    identity id;            // checked whenever it is opened
    size_t name_offset = 0; // its name in walk::path
    size_t path_length = 0; // walk::path up to and including its name
};

} // namespace

struct walk {
    const walk_setup *setup = nullptr;
    size_t max_open = max_open_directories;
    std::string path; // the object at hand, for messages only
    // Whether the walk opened its top itself, and removes it from parent_fd
    // when done. A top handed in open stays open and in place; it counts as
    // below first_open, although it is never closed.
    bool own_top = false;
    int parent_fd = -1;
    std::vector<level> levels;
    size_t first_open = 0; // levels below this index are closed
    removal_failure failure;
};

namespace {

// Records what stopped the walk; returns false for the caller to pass up.
bool stop(walk &w, removal_failure f)
{
    w.failure = std::move(f);
    return false;
}

// The removal of the object at w.path failed with error.
bool failed_removal(walk &w, int error)
{
    return stop(w, failure_of("remove", w.path, error));
}

// The walk itself cannot go on: a directory cannot be read or re-opened.
bool failed_walk(walk &w, int error)
{
    return stop(w, failure_of(walk_call, w.setup->entry_name, error));
}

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
    for (size_t i = w.own_top ? 0 : 1; i < w.levels.size(); i++)
        if (w.levels[i].stream != nullptr)
            closedir(w.levels[i].stream);
    w.levels.clear();
}

// Opens the directory name in dir_fd if it is still the object id, closing
// the walk's shallowest directories while descriptors run short.
DIR *open_in_walk(walk &w, int dir_fd, const char *name, const identity &id, int *error)
{
    DIR *stream = nullptr;
    while ((stream = open_examined(dir_fd, name, id, error)) == nullptr &&
           (*error == EMFILE || *error == ENFILE) && close_shallowest(w)) {
    }
    return stream;
}

// Removes the directory at w.path, name in dir_fd, which must be empty.
bool remove_directory(walk &w, int dir_fd, const char *name, size_t name_offset)
{
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0)
        return failed_removal(w, errno);
    w.path.resize(name_offset > 0 ? name_offset - 1 : 0);
    return true;
}

// Enters the directory name (already appended to w.path) in dir_fd, if it
// is still the object id.
bool enter(walk &w, int dir_fd, const char *name, size_t name_offset, const identity &id)
{
    int error = 0;
    DIR *stream = open_in_walk(w, dir_fd, name, id, &error);
    if (stream == nullptr) {
        // A directory that cannot be read can still be removed if it is empty.
        if (error == EACCES)
            return remove_directory(w, dir_fd, name, name_offset);
        return stop(w, open_failure(error, w.path, w.setup->entry_name));
    }
    level l;
    l.stream = stream;
    l.id = id;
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

// Removes one object found in the directory being read.
bool remove_child(walk &w, const struct dirent *d)
{
    const int dir_fd = dirfd(w.levels.back().stream);
    const size_t parent_length = w.path.size();
    w.path += '/';
    w.path += d->d_name;
    struct stat st;
    int error = 0;
    switch (remove_or_keep(dir_fd, d, w.setup->dev, &st, &error)) {
    case found::failed: return failed_removal(w, error);
    case found::directory: return enter(w, dir_fd, d->d_name, parent_length + 1, identity_of(st));
    case found::other:
        if (removal_failure f = remove_other(dir_fd, d->d_name, st, w.path, *w.setup); f.call)
            return stop(w, std::move(f));
        break;
    case found::removed: break;
    }
    w.path.resize(parent_length);
    if (w.setup->after_removal)
        w.setup->after_removal(w);
    return true;
}

// Re-opens the closed parent of the deepest directory through its "..".
bool reopen_parent(walk &w)
{
    const size_t index = w.levels.size() - 2;
    level &parent = w.levels[index];
    int error = 0;
    DIR *stream = open_in_walk(w, dirfd(w.levels.back().stream), "..", parent.id, &error);
    if (stream == nullptr && error == other_object) {
        // The directory was moved away from the parent it was entered from.
        w.path.resize(parent.path_length);
        return stop(w, open_failure(error, w.path, w.setup->entry_name));
    }
    if (stream == nullptr)
        return failed_walk(w, error);
    parent.stream = stream;
    w.first_open = index;
    return true;
}

// Leaves the deepest directory, now empty, and removes it; a top handed in
// is only left.
bool leave(walk &w)
{
    if (w.levels.size() == 1 && !w.own_top) {
        w.levels.pop_back();
        return true;
    }
    if (w.levels.size() > 1 && w.levels[w.levels.size() - 2].stream == nullptr && !reopen_parent(w))
        return false;
    const level top = w.levels.back();
    w.levels.pop_back();
    if (w.first_open > w.levels.size())
        w.first_open = w.levels.size();
    closedir(top.stream);
    const int parent_fd = w.levels.empty() ? w.parent_fd : dirfd(w.levels.back().stream);
    w.path.resize(top.path_length);
    if (!remove_directory(w, parent_fd, w.path.c_str() + top.name_offset, top.name_offset))
        return false;
    if (w.setup->after_removal)
        w.setup->after_removal(w);
    return true;
}

// Reads and empties directories until the walk is back above its top, stops
// at an object it cannot remove, or another walk of the tree stopped.
bool run_walk(walk &w)
{
    while (!w.levels.empty()) {
        if (walks_stopped(*w.setup))
            return false;
        errno = 0;
        // Each stream is read by one thread alone: readdir is safe, and
        // readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        const struct dirent *d = readdir(w.levels.back().stream);
        bool going_on = true;
        if (d == nullptr)
            going_on = errno == 0 ? leave(w) : failed_walk(w, errno);
        else if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            going_on = remove_child(w, d);
        if (!going_on)
            return false;
    }
    return true;
}

// Runs the walk w with run, closing what it has open when it stops short,
// also when memory runs out.
template <typename Run> void run_to_end(walk &w, Run run)
{
    try {
        if (!run())
            close_all(w);
    } catch (...) {
        close_all(w);
        throw;
    }
}

} // namespace

bool walks_stopped(const walk_setup &setup)
{
    return (setup.stopped != nullptr && setup.stopped->load(std::memory_order_relaxed)) ||
           (setup.interrupted != nullptr && setup.interrupted->load(std::memory_order_relaxed));
}

removal_failure failure_of(const char *call, std::string path, int error, const char *text)
{
    removal_failure f;
    f.call = call;
    f.path = std::move(path);
    f.error = error;
    f.text = text;
    return f;
}

DIR *open_examined(int dir_fd, const char *name, const identity &id, int *error)
{
    *error = 0;
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool examined = fd >= 0 && fstat(fd, &st) == 0;
    if (examined && !same_object(st, id)) {
        close(fd);
        *error = other_object;
        return nullptr;
    }
    DIR *stream = examined ? fdopendir(fd) : nullptr;
    if (stream == nullptr) {
        *error = errno;
        if (fd >= 0)
            close(fd);
    }
    return stream;
}

removal_failure open_failure(int error, const std::string &path, const char *entry_name)
{
    // Replaced, or moved away, since it was examined: the walk stops rather
    // than remove what it did not examine.
    if (error == other_object)
        return failure_of("remove", path, 0, replaced_text);
    if (error == EMFILE || error == ENFILE || error == ENOMEM)
        return failure_of(walk_call, entry_name, error);
    // Replaced by a symbolic link or a file since it was examined:
    // O_NOFOLLOW answers a link with ELOOP on Linux, EMLINK on FreeBSD.
    return failure_of("remove", path, error == ELOOP || error == EMLINK ? ENOTDIR : error);
}

found remove_or_keep(int dir_fd, const struct dirent *d, dev_t dev, struct stat *st, int *error)
{
    const char *name = d->d_name;
    int mount_root = -1;
    *st = {};
    // Where the directory tells the type, a non-directory needs no examining:
    // unlinkat removes neither a directory nor a link's target, so one that
    // changed in the meantime only makes it fail.
    if (known_non_directory(d))
        st->st_mode = S_IFREG;
    else if ((*error = examine(dir_fd, name, st, &mount_root)) != 0)
        return found::failed;
    if (S_ISDIR(st->st_mode) && st->st_dev == dev && mount_root != 1)
        return found::directory;
    if (S_ISDIR(st->st_mode) && mount_root == 0)
        return found::other;
    // unlinkat never follows a symbolic link: a link goes, its target stays.
    // A mount point cannot be removed, and nothing of what it shows is
    // touched.
    if (unlinkat(dir_fd, name, S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0) {
        *error = errno;
        return found::failed;
    }
    return found::removed;
}

size_t open_directories(const walk &w)
{
    return open_count(w);
}

void limit_open(walk &w, size_t most)
{
    w.max_open = most;
    while (open_count(w) > most && close_shallowest(w)) {
    }
}

removal_failure empty_directory(DIR *dir, const std::string &path, const walk_setup &setup)
{
    walk w;
    w.setup = &setup;
    w.max_open = setup.max_open;
    w.path = path;
    level top;
    top.stream = dir;
    top.path_length = path.size();
    w.levels.push_back(top);
    w.first_open = 1;
    run_to_end(w, [&w] { return run_walk(w); });
    return std::move(w.failure);
}

removal_failure remove_other(int parent_fd, const char *name, const struct stat &st,
                             const std::string &path, const walk_setup &setup)
{
    int error = 0;
    uint64_t id = 0;
    DIR *dir = open_examined(parent_fd, name, identity_of(st), &error);
    if (dir == nullptr || !nested_subvolume(parent_fd, dirfd(dir), &id)) {
        if (dir != nullptr)
            closedir(dir);
        return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? removal_failure {}
                                                            : failure_of("remove", path, errno);
    }
    const subvolume_outcome v = delete_subvolume(parent_fd, dirfd(dir), id, path);
    closedir(dir);
    if (v.gone || v.error != 0 || v.text != nullptr)
        return v.gone ? removal_failure {} : failure_of("remove", path, v.error, v.text);
    // Its own file system to the walk, which never leaves it.
    walk_setup inner = setup;
    inner.dev = st.st_dev;
    return remove_subtree(parent_fd, name, identity_of(st), path, inner);
}

removal_failure remove_subtree(int parent_fd, const char *name, const identity &id,
                               const std::string &path, const walk_setup &setup)
{
    walk w;
    w.setup = &setup;
    w.max_open = setup.max_open;
    w.path = path;
    w.own_top = true;
    w.parent_fd = parent_fd;
    run_to_end(w, [&] {
        return enter(w, parent_fd, name, path.size() - std::strlen(name), id) && run_walk(w);
    });
    return std::move(w.failure);
}
