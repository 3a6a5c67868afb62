// The way to an operand. Its parent is opened one component at a time and
// each symbolic link on the way is read and resolved through descriptors,
// so that no link or directory swapped in on the way is followed unchecked,
// and a step that another user could have redirected is refused.
// Linux's own calls (O_PATH, syncfs, the btrfs ioctls) are needed there
// also in a build against strict POSIX headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "resolve.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/btrfs.h>)
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#if defined(BTRFS_IOC_SNAP_DESTROY_V2) && defined(BTRFS_IOC_GET_SUBVOL_INFO)
#define AGETRIM_BTRFS 1
#endif
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

// The directory that holds the last operand and its path as given. Most
// operands share one, so it stays open for the next entry: opening it anew
// each time would double the system calls of a prune of plain files. Its
// hazard: a parent renamed during the run is still used as first opened.
static std::string cached_parent_path;
static int cached_parent_fd = -1;

// The identity of the root directory, taken at the first directory operand,
// so that "/" under another name (a bind mount of it, say) is refused too.
// Its hazard: a root that changes during the run (chroot) is not seen.
static struct stat root_identity;
static bool have_root_identity = false;
static bool root_identity_taken = false;

void close_keeping_errno(int fd)
{
    const int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
}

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

// The target of the symbolic link name in dir_fd, whose size lstat gave.
bool read_link(int dir_fd, const char *name, off_t size, std::string *target)
{
    target->resize(static_cast<size_t>(size > 0 ? size : 255) + 1);
    for (;;) {
        const ssize_t n = readlinkat(dir_fd, name, target->data(), target->size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < target->size()) {
            target->resize(static_cast<size_t>(n));
            return true;
        }
        // The link grew since it was examined.
        target->resize(target->size() * 2);
    }
}

// A directory reached on the way to an operand, and its owner.
struct step {
    int fd = -1;
    uid_t owner = 0;
};

// Opens a starting point ("/" or "."); false with errno on failure.
bool start_at(const char *where, step *s)
{
    s->fd = open(where, lookup_flags);
    struct stat st;
    if (s->fd < 0 || fstat(s->fd, &st) != 0)
        return false;
    s->owner = st.st_uid;
    return true;
}

// Moves s to the directory name in it, following it if it is a symbolic
// link by pushing its target on todo (from "/" again for an absolute one).
// False with errno when that fails, and with *unsafe when it would be an
// unsafe step.
bool take_step(step *s, const std::string &name, std::vector<std::string> &todo, int *links,
               bool *unsafe)
{
    const int next = openat(s->fd, name.c_str(), lookup_flags | O_NOFOLLOW);
    struct stat st;
    if (next >= 0) {
        if (fstat(next, &st) != 0 || (*unsafe = unsafe_step(s->owner, st.st_uid))) {
            close_keeping_errno(next);
            return false;
        }
        close(s->fd);
        s->fd = next;
        s->owner = st.st_uid;
        return true;
    }
    // A symbolic link fails to open as a directory, with an error that
    // differs between systems; only its status tells.
    const int error = errno;
    std::string target;
    if (fstatat(s->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = error;
        return false;
    }
    if (++*links > max_links) {
        errno = ELOOP;
        return false;
    }
    if ((*unsafe = unsafe_step(s->owner, st.st_uid)) ||
        !read_link(s->fd, name.c_str(), st.st_size, &target))
        return false;
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    push_components(todo, target);
    const uid_t link_owner = st.st_uid;
    if (target[0] == '/') {
        close(s->fd);
        if (!start_at("/", s))
            return false;
    }
    // The link's target is the link owner's choice: the directory it leads
    // to next must be safe to reach from the link.
    *unsafe = unsafe_step(link_owner, s->owner);
    return !*unsafe;
}

// Opens the directory parent one component at a time, from "/" or from the
// working directory, never following a symbolic link whole but resolving
// each through the descriptors, so that no link or directory swapped in on
// the way is followed unchecked. Returns the descriptor, or -1 with errno, or
// -1 with *unsafe when a step of the way is unsafe.
int resolve(const std::string &parent, bool *unsafe)
{
    *unsafe = false;
    std::vector<std::string> todo;
    push_components(todo, parent);
    step s;
    bool resolved = start_at(parent[0] == '/' ? "/" : ".", &s);
    int links = 0;
    while (resolved && !todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        resolved = take_step(&s, name, todo, &links, unsafe);
    }
    if (resolved)
        return s.fd;
    close_keeping_errno(s.fd);
    return -1;
}

} // namespace

int open_parent(const std::string &parent, bool *unsafe)
{
    *unsafe = false;
    if (cached_parent_fd >= 0 && parent == cached_parent_path)
        return cached_parent_fd;
    if (cached_parent_fd >= 0)
        close(cached_parent_fd);
    cached_parent_fd = resolve(parent, unsafe);
    cached_parent_path = parent;
    return cached_parent_fd;
}

bool is_root(const struct stat &st)
{
    if (!root_identity_taken) {
        root_identity_taken = true;
        have_root_identity = stat("/", &root_identity) == 0;
    }
    return have_root_identity && root_identity.st_dev == st.st_dev &&
           root_identity.st_ino == st.st_ino;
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

int refusal(const operand &o)
{
    const std::string last = o.path.substr(o.base);
    if (o.path == "/")
        return EBUSY;
    if (last == "." || last == "..")
        return EINVAL;
    return 0;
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

void set_time_back(const char *path, const identity &examined, char which, time_t t)
{
    const operand o = split(path);
    bool unsafe = false;
    const int parent_fd =
        open_parent(o.base == 0 ? std::string(".") : o.path.substr(0, o.base), &unsafe);
    if (parent_fd < 0)
        return;
    // Through a descriptor of the directory itself, so that nothing put in
    // its place can be given the time.
    const int fd =
        openat(parent_fd, o.path.c_str() + o.base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == examined.dev && st.st_ino == examined.ino) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        times[which == 'a' ? 0 : 1] = {t, 0};
        futimens(fd, times);
    }
    if (fd >= 0)
        close(fd);
}

#ifdef AGETRIM_BTRFS
// A subvolume deleted but perhaps not yet dropped: btrfs frees its space
// only once its cleaner has gone through it.
struct deleted_subvolume {
    uint8_t fsid[BTRFS_FSID_SIZE];
    uint64_t id;
};
static std::vector<deleted_subvolume> undropped;

// The btrfs file system that fd is on, by its id; false for another.
static bool btrfs_id(int fd, uint8_t fsid[BTRFS_FSID_SIZE])
{
    struct statfs fs;
    btrfs_ioctl_fs_info_args info {};
    if (fstatfs(fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC ||
        ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return false;
    std::memcpy(fsid, info.fsid, BTRFS_FSID_SIZE);
    return true;
}

// Whether subvolume id is still there, dropped or not, as far as fd's file
// system tells; -1 where it does not tell (only root may search its trees).
static int subvolume_present(int fd, uint64_t id)
{
    btrfs_ioctl_search_args search {};
    search.key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    search.key.min_objectid = search.key.max_objectid = id;
    search.key.min_type = search.key.max_type = BTRFS_ROOT_ITEM_KEY;
    search.key.max_offset = search.key.max_transid = UINT64_MAX;
    search.key.nr_items = 1;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &search) != 0)
        return -1;
    return search.key.nr_items > 0 ? 1 : 0;
}

// Waits until the subvolumes deleted on fd's file system are dropped, or
// the time is up, as btrfs subvolume sync waits. Its sync wakes the cleaner,
// which otherwise waits for the next commit, up to 30 seconds.
static void wait_for_drop(int fd)
{
    uint8_t fsid[BTRFS_FSID_SIZE];
    if (undropped.empty() || !btrfs_id(fd, fsid))
        return;
    const time_t deadline = std::time(nullptr) + 60;
    long pause_ns = 10000000;
    for (size_t i = 0; i < undropped.size();) {
        const deleted_subvolume &d = undropped[i];
        const int present =
            std::memcmp(d.fsid, fsid, BTRFS_FSID_SIZE) == 0 ? subvolume_present(fd, d.id) : 0;
        if (present < 0)
            return;
        if (present == 0) {
            undropped.erase(undropped.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        if (std::time(nullptr) >= deadline)
            return;
        ioctl(fd, BTRFS_IOC_SYNC, nullptr);
        const struct timespec pause = {0, pause_ns};
        nanosleep(&pause, nullptr);
        pause_ns = pause_ns < 500000000 ? pause_ns * 2 : pause_ns;
    }
}
#endif

bool subvolume_root(int dir_fd, uint64_t *id)
{
#ifdef AGETRIM_BTRFS
    struct stat st;
    struct statfs fs;
    btrfs_ioctl_get_subvol_info_args info {};
    // The call answers 1 for success on some kernels: only -1 is a failure.
    if (fstat(dir_fd, &st) != 0 || st.st_ino != BTRFS_FIRST_FREE_OBJECTID ||
        fstatfs(dir_fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC ||
        ioctl(dir_fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) == -1)
        return false;
    *id = info.treeid;
    return true;
#else
    (void)dir_fd;
    (void)id;
    return false;
#endif
}

int delete_subvolume(int parent_fd, uint64_t id)
{
#ifdef AGETRIM_BTRFS
    // The parent is open for lookups only, which ioctl refuses.
    const int parent = openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno;
    btrfs_ioctl_vol_args_v2 args {};
    args.flags = BTRFS_SUBVOL_SPEC_BY_ID;
    args.subvolid = id;
    const int error = ioctl(parent, BTRFS_IOC_SNAP_DESTROY_V2, &args) == 0 ? 0 : errno;
    deleted_subvolume d {};
    d.id = id;
    if (error == 0 && btrfs_id(parent, d.fsid))
        undropped.push_back(d);
    close(parent);
    return error;
#else
    (void)parent_fd;
    (void)id;
    return ENOTTY;
#endif
}

void settle(const char *path)
{
    // The entry's own directory, or the one that holds it: never a device
    // or a fifo, which opening could disturb.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const operand o = split(path);
        fd = open(o.base == 0 ? "." : o.path.substr(0, o.base).c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
#ifdef AGETRIM_BTRFS
    if (fd >= 0)
        wait_for_drop(fd);
#endif
    // xfs frees what removed files held in the background: measuring it
    // makes it finish that first, and the flush then shows what it freed.
    struct statvfs vfs;
    if (fd >= 0)
        fstatvfs(fd, &vfs);
#ifdef __linux__
    if (fd >= 0 && syncfs(fd) == 0) {
        close(fd);
        return;
    }
#endif
    close_keeping_errno(fd);
    sync();
}
