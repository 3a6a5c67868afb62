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

#include "filesystem.h"

const char walk_call[] = "nftw";

// What a directory that changed under the walk is reported with.
static const char replaced_text[] = "Directory replaced during removal";

struct walk {
    // One directory on the way down from the walk's top to the one read.
    struct level {
        DIR *stream = nullptr;  // null while closed to save descriptors
        identity id;            // checked whenever it is opened
        size_t name_offset = 0; // its name in walk::path
        size_t path_length = 0; // walk::path up to and including its name
    };

    const walk_setup *setup = nullptr;
    size_t max_open = max_open_directories;
    std::string path; // the object at hand, for messages only
    // Whether the walk opened its top itself. A top handed in stays open
    // and in place; it counts as below first_open, though never closed.
    bool own_top = false;
    int parent_fd = -1; // the directory that holds an own top
    std::vector<level> levels;
    size_t first_open = 0; // levels below this index are closed
    // Directories at a depth below this (the top is 0) are emptied and left
    // in place, as is what lies directly in one above it.
    size_t kept_depth = 0;
    removal_failure failure;
};

size_t open_directories(const walk &w)
{
    return w.levels.size() - w.first_open;
}

namespace {

// Records what stopped the walk; returns false for the caller to pass up.
bool stop(walk &w, removal_failure f)
{
    w.failure = std::move(f);
    return false;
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

// Enters the directory name (already appended to w.path) in dir_fd, if it
// is still the object id.
bool enter(walk &w, int dir_fd, const char *name, size_t name_offset, const identity &id)
{
    int error = 0;
    DIR *stream = open_in_walk(w, dir_fd, name, id, &error);
    if (stream == nullptr) {
        // One that stays in place is left for the walk that removes it.
        removal_failure f = error == EACCES && w.levels.size() < w.kept_depth
                                ? removal_failure {}
                                : unopened(dir_fd, name, error, w.path, w.setup->entry_name);
        w.path.resize(name_offset > 0 ? name_offset - 1 : 0);
        return f.call == nullptr || stop(w, std::move(f));
    }
    w.levels.push_back({stream, id, name_offset, w.path.size()});
    if (open_directories(w) + 1 > w.max_open)
        close_shallowest(w);
    return true;
}

// Re-opens the closed parent of the deepest directory through its "..".
bool reopen_parent(walk &w)
{
    const size_t index = w.levels.size() - 2;
    walk::level &parent = w.levels[index];
    int error = 0;
    DIR *stream = open_in_walk(w, dirfd(w.levels.back().stream), "..", parent.id, &error);
    if (stream == nullptr && error == other_object) {
        // The directory was moved away from the parent it was entered from.
        w.path.resize(parent.path_length);
        return stop(w, open_failure(error, w.path, w.setup->entry_name));
    }
    if (stream == nullptr)
        return stop(w, failure_of(walk_call, w.setup->entry_name, error));
    parent.stream = stream;
    w.first_open = index;
    return true;
}

// Leaves the deepest directory, now empty, and removes it, unless it is a
// top handed in (only left) or one kept in place.
bool leave(walk &w)
{
    const size_t depth = w.levels.size() - 1;
    if (depth == 0 && !w.own_top) {
        w.levels.pop_back();
        return true;
    }
    if (depth > 0 && w.levels[depth - 1].stream == nullptr && !reopen_parent(w))
        return false;
    const walk::level top = w.levels.back();
    w.levels.pop_back();
    if (w.first_open > w.levels.size())
        w.first_open = w.levels.size();
    closedir(top.stream);
    const int parent_fd = w.levels.empty() ? w.parent_fd : dirfd(w.levels.back().stream);
    w.path.resize(top.path_length);
    if (depth >= w.kept_depth &&
        unlinkat(parent_fd, w.path.c_str() + top.name_offset, AT_REMOVEDIR) != 0)
        return stop(w, failure_of(remove_call, w.path, errno));
    w.path.resize(top.name_offset > 0 ? top.name_offset - 1 : 0);
    return true;
}

// What becomes of what lies in the directory that w reads.
entry_fate fate_here(const walk &w)
{
    if (w.levels.size() < w.kept_depth)
        return entry_fate::kept;
    return w.levels.size() == 1 && !w.own_top ? w.setup->top : entry_fate::removed;
}

// Reads and empties directories until the walk is back above its top, stops
// at an object it cannot remove, or another walk of the tree stopped.
bool run_walk(walk &w)
{
    while (!w.levels.empty()) {
        if (walks_stopped(*w.setup))
            return false;
        const size_t length = w.path.size();
        step s = next_step(w.levels.back().stream, w.path, *w.setup, fate_here(w));
        if (s.what == step::failed)
            return stop(w, std::move(s.failure));
        if (s.what == step::enter) {
            w.path += '/';
            w.path += s.name;
            if (!enter(w, dirfd(w.levels.back().stream), s.name, length + 1, s.id))
                return false;
            continue;
        }
        if (s.what == step::end && !leave(w))
            return false;
        if (w.setup->after_removal)
            w.setup->after_removal(w);
    }
    return true;
}

// Runs the walk w with run, closing what it has open when it stops short,
// also when memory runs out.
template <typename Run> removal_failure run_to_end(walk &w, Run run)
{
    try {
        if (!run())
            close_all(w);
    } catch (...) {
        close_all(w);
        throw;
    }
    return std::move(w.failure);
}

// The next entry of dir but "." and "..", or null at its end, with *error
// where reading failed.
const struct dirent *next_entry(DIR *dir, int *error)
{
    const struct dirent *d = nullptr;
    do {
        errno = 0;
        // Each stream is read by one thread at a time: readdir is safe, and
        // readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        d = readdir(dir);
    } while (d != nullptr &&
             (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0));
    *error = d == nullptr ? errno : 0;
    return d;
}

// Removes the entry d of dir_fd, at path, examined as st, which is no
// directory of the tree. unlinkat never follows a symbolic link: a link
// goes, its target stays. A mount point cannot be removed, and nothing of
// what it shows is touched.
removal_failure remove_entry(int dir_fd, const struct dirent *d, const struct stat &st,
                             int mount_root, const std::string &path, const walk_setup &setup)
{
    if (S_ISDIR(st.st_mode) && mount_root == 0)
        return remove_other(dir_fd, d->d_name, st, path, setup);
    if (unlinkat(dir_fd, d->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return failure_of(remove_call, path, errno);
    return {};
}

} // namespace

bool walks_stopped(const walk_setup &setup)
{
    return (setup.stopped != nullptr && setup.stopped->load(std::memory_order_relaxed)) ||
           (setup.interrupted != nullptr && setup.interrupted->load(std::memory_order_relaxed));
}

removal_failure failure_of(const char *call, std::string path, int error, const char *text)
{
    return {call, std::move(path), error, text};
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
        return failure_of(remove_call, path, 0, replaced_text);
    if (error == EMFILE || error == ENFILE || error == ENOMEM)
        return failure_of(walk_call, entry_name, error);
    // Replaced by a symbolic link or a file since it was examined:
    // O_NOFOLLOW answers a link with ELOOP on Linux, EMLINK on FreeBSD.
    return failure_of(remove_call, path, error == ELOOP || error == EMLINK ? ENOTDIR : error);
}

removal_failure unopened(int dir_fd, const char *name, int error, const std::string &path,
                         const char *entry_name)
{
    // A directory that cannot be read can still be removed if it is empty.
    if (error != EACCES)
        return open_failure(error, path, entry_name);
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? removal_failure {}
                                                     : failure_of(remove_call, path, errno);
}

bool decided_whole(const subvolume_outcome &v, const std::string &path, removal_failure *f)
{
    if (!v.gone && v.error == 0 && v.text == nullptr)
        return false;
    if (!v.gone)
        *f = failure_of(remove_call, path, v.error, v.text);
    return true;
}

step next_step(DIR *dir, const std::string &path, const walk_setup &setup, entry_fate fate)
{
    step s;
    int error = 0;
    const struct dirent *d = next_entry(dir, &error);
    if (d == nullptr)
        return error == 0
                   ? s
                   : step {
                         step::failed, nullptr, {}, failure_of(walk_call, setup.entry_name, error)};
    const int dir_fd = dirfd(dir);
    struct stat st;
    int mount_root = -1;
    error = examine_entry(dir_fd, d, &st, &mount_root);
    s.what = step::done;
    const bool in_tree =
        error == 0 && S_ISDIR(st.st_mode) && st.st_dev == setup.dev && mount_root != 1;
    // Emptied before: it goes at once, and is entered only where something
    // has come into it since.
    if (in_tree && fate == entry_fate::emptied && unlinkat(dir_fd, d->d_name, AT_REMOVEDIR) == 0)
        return s;
    if (in_tree && fate == entry_fate::emptied && errno != ENOTEMPTY && errno != EEXIST)
        error = errno;
    else if (in_tree) {
        s = {step::enter, d->d_name, identity_of(st), {}};
        return s;
    }
    if (error == 0 && fate == entry_fate::kept)
        return s;
    s.failure = error != 0 ? failure_of(remove_call, path + "/" + d->d_name, error)
                           : remove_entry(dir_fd, d, st, mount_root, path + "/" + d->d_name, setup);
    if (s.failure.call != nullptr)
        s.what = step::failed;
    return s;
}

void limit_open(walk &w, size_t most)
{
    w.max_open = most;
    while (open_directories(w) > most && close_shallowest(w)) {
    }
}

removal_failure empty_directory(DIR *dir, const std::string &path, const walk_setup &setup)
{
    walk w;
    w.setup = &setup;
    w.max_open = setup.max_open;
    w.path = path;
    w.kept_depth = setup.top == entry_fate::kept ? 2 : 1;
    w.levels.push_back({dir, {}, 0, path.size()});
    w.first_open = 1;
    return run_to_end(w, [&w] { return run_walk(w); });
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
                                                            : failure_of(remove_call, path, errno);
    }
    const subvolume_outcome v = delete_subvolume(parent_fd, dirfd(dir), id, path);
    closedir(dir);
    removal_failure f;
    if (decided_whole(v, path, &f))
        return f;
    // Its own file system to the walk, which never leaves it.
    walk_setup inner = setup;
    inner.dev = st.st_dev;
    return remove_subtree(parent_fd, name, identity_of(st), path, inner);
}

removal_failure remove_subtree(int parent_fd, const char *name, const identity &id,
                               const std::string &path, const walk_setup &setup, bool keep)
{
    walk w;
    w.setup = &setup;
    w.max_open = setup.max_open;
    w.path = path;
    w.own_top = true;
    w.parent_fd = parent_fd;
    w.kept_depth = keep ? 1 : 0;
    return run_to_end(w, [&] {
        return enter(w, parent_fd, name, path.size() - std::strlen(name), id) && run_walk(w);
    });
}
