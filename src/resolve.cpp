// The way to an operand. Its parent is opened one component at a time and
// each symbolic link on the way is read and resolved through descriptors,
// so that no link or directory swapped in on the way is followed unchecked,
// and a step that another user could have redirected is refused.
// O_PATH, Linux's own, is needed there also in a build against strict POSIX
// headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

const char remove_call[] = "remove";

// The directory that holds the last operand and its path. Most operands
// share one, so it stays open for the next entry: opening it anew each time
// would double the system calls of a prune of plain files. Its hazard: a
// parent renamed during the run is still used as first opened.
static std::string cached_parent_path;
static int cached_parent_fd = -1;

// The identity of the root directory, taken at the first directory operand,
// so that "/" under another name (a bind mount of it, say) is refused too.
// Its hazard: a root that changes during the run (chroot) is not seen.
static struct stat root_identity;
static bool have_root_identity = false;
static bool root_identity_taken = false;

namespace {

// Directories on the way to an operand are only looked up in, never read,
// so a descriptor that allows lookups is all they need: search permission
// is enough, as it is for rm.
#if defined(O_PATH)
constexpr int lookup_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int lookup_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int lookup_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// More symbolic links than this on the way to one operand end the run, as
// they end a lookup in the kernel.
constexpr int max_links = 32;

// Whether a step from an object owned by from to one owned by to is unsafe:
// what a user other than root and ourselves owns, that user can replace, so
// from there only that user's own objects may be reached.
bool unsafe_step(uid_t from, uid_t to)
{
    return from != 0 && from != geteuid() && to != from;
}

// Pushes the components of path on todo, the first one last; empty ones
// and "." name nothing.
void push_components(std::vector<std::string> &todo, const std::string &path)
{
    size_t end = path.size();
    while (end > 0) {
        const size_t slash = path.rfind('/', end - 1);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        const std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            todo.push_back(name);
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// Reads the target of the symbolic link name in dir_fd, whose size lstat
// gave; returns 0 or the error.
int read_link(int dir_fd, const char *name, off_t size, std::string *target)
{
    target->resize(static_cast<size_t>(size > 0 ? size : 255) + 1);
    for (;;) {
        const ssize_t n = readlinkat(dir_fd, name, target->data(), target->size());
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) < target->size()) {
            target->resize(static_cast<size_t>(n));
            return 0;
        }
        // The link grew since it was examined.
        target->resize(target->size() * 2);
    }
}

// The way to an operand so far: the directory reached, its owner, and the
// components still to go, the next one last.
struct way_so_far {
    int fd = -1;
    uid_t owner = 0;
    std::vector<std::string> todo;
    int links = 0;
    bool unsafe = false;
};

// Moves w to a starting point ("/" or "."); returns 0 or the error.
int start_at(way_so_far &w, const char *where)
{
    if (w.fd >= 0)
        close(w.fd);
    struct stat st;
    w.fd = open(where, lookup_flags);
    if (w.fd < 0 || fstat(w.fd, &st) != 0)
        return errno;
    w.owner = st.st_uid;
    return 0;
}

// Follows the symbolic link name in w's directory, examined as st, by
// pushing its target on the components to go (from "/" again for an
// absolute one); returns 0 or the error, with w.unsafe for an unsafe step.
int follow_link(way_so_far &w, const char *name, const struct stat &st)
{
    if (++w.links > max_links)
        return ELOOP;
    std::string target;
    if ((w.unsafe = unsafe_step(w.owner, st.st_uid)))
        return 0;
    if (const int error = read_link(w.fd, name, st.st_size, &target))
        return error;
    if (target.empty())
        return ENOENT;
    push_components(w.todo, target);
    if (target[0] == '/')
        if (const int error = start_at(w, "/"))
            return error;
    // The link's target is the link owner's choice: the directory it leads
    // to next must be safe to reach from the link.
    w.unsafe = unsafe_step(st.st_uid, w.owner);
    return 0;
}

// Moves w to the directory name in it, following it if it is a symbolic
// link; returns 0 or the error, with w.unsafe for an unsafe step.
int take_step(way_so_far &w, const std::string &name)
{
    const int next = openat(w.fd, name.c_str(), lookup_flags | O_NOFOLLOW);
    struct stat st;
    if (next >= 0) {
        const int error = fstat(next, &st) == 0 ? 0 : errno;
        if (error != 0 || (w.unsafe = unsafe_step(w.owner, st.st_uid))) {
            close(next);
            return error;
        }
        close(w.fd);
        w.fd = next;
        w.owner = st.st_uid;
        return 0;
    }
    // A symbolic link fails to open as a directory, with an error that
    // differs between systems; only its status tells.
    const int error = errno;
    if (fstatat(w.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return error;
    return follow_link(w, name.c_str(), st);
}

// Opens the directory parent one component at a time, from "/" or from the
// working directory, never following a symbolic link whole but resolving
// each through the descriptors. Returns the descriptor, or -1 with *error,
// or -1 with *unsafe.
int open_parent(const std::string &parent, bool *unsafe, int *error)
{
    way_so_far w;
    push_components(w.todo, parent);
    *error = start_at(w, parent[0] == '/' ? "/" : ".");
    while (*error == 0 && !w.unsafe && !w.todo.empty()) {
        const std::string name = std::move(w.todo.back());
        w.todo.pop_back();
        *error = take_step(w, name);
    }
    *unsafe = w.unsafe;
    if (*error == 0 && !w.unsafe)
        return w.fd;
    if (w.fd >= 0)
        close(w.fd);
    return -1;
}

} // namespace

identity identity_of(const struct stat &st)
{
    identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

bool same_object(const struct stat &st, const identity &id)
{
    return st.st_dev == id.dev && st.st_ino == id.ino;
}

operand split(const char *path)
{
    operand o;
    // Trailing slashes name the same object; the last component is what is
    // removed from its parent.
    o.path = path;
    while (o.path.size() > 1 && o.path.back() == '/')
        o.path.pop_back();
    const size_t slash = o.path.rfind('/');
    o.base = slash == std::string::npos ? 0 : slash + 1;
    return o;
}

std::string parent_of(const operand &o)
{
    return o.base == 0 ? std::string(".") : o.path.substr(0, o.base);
}

const char *last_of(const operand &o)
{
    return o.path.c_str() + o.base;
}

int refusal(const operand &o)
{
    const std::string last = last_of(o);
    if (o.path == "/")
        return EBUSY;
    if (last == "." || last == "..")
        return EINVAL;
    return 0;
}

bool is_root(const struct stat &st)
{
    if (!root_identity_taken) {
        root_identity_taken = true;
        have_root_identity = stat("/", &root_identity) == 0;
    }
    return have_root_identity && same_object(st, identity_of(root_identity));
}

int removal_refusal(const char *path, const struct stat &examined)
{
    if (const int error = refusal(split(path)))
        return error;
    // The root directory under another name; a link to it is only a link.
    if (!S_ISLNK(examined.st_mode) && is_root(examined))
        return EBUSY;
    return 0;
}

operand_way resolve_operand(const char *path)
{
    operand_way w;
    w.o = split(path);
    if ((w.error = refusal(w.o)) != 0) {
        w.stop = way_stop::refused;
        return w;
    }
    const std::string parent = parent_of(w.o);
    if (cached_parent_fd < 0 || parent != cached_parent_path) {
        if (cached_parent_fd >= 0)
            close(cached_parent_fd);
        bool unsafe = false;
        cached_parent_fd = open_parent(parent, &unsafe, &w.error);
        cached_parent_path = parent;
        if (unsafe)
            w.stop = way_stop::unsafe;
        else if (cached_parent_fd < 0)
            w.stop = way_stop::unreachable;
    }
    w.parent_fd = cached_parent_fd;
    return w;
}
