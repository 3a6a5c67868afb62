// btrfs subvolumes, through Linux's btrfs ioctls, which are needed there
// also in a build against strict POSIX headers. Elsewhere nothing is a
// subvolume.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "btrfs.h"

#if defined(__linux__) && __has_include(<linux/btrfs.h>)
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#if defined(BTRFS_IOC_SNAP_DESTROY_V2) && defined(BTRFS_IOC_GET_SUBVOL_INFO)
#define AGETRIM_BTRFS 1
#endif
#endif

#ifdef AGETRIM_BTRFS
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

// The wait for a deleted subvolume's drop that any user may make, Linux 6.8
// and later, for headers older than that.
#ifndef BTRFS_IOC_SUBVOL_SYNC_WAIT
struct btrfs_ioctl_subvol_wait {
    __u64 subvolid;
    __u32 mode;
    __u32 count;
};
#define BTRFS_SUBVOL_SYNC_WAIT_FOR_ONE 0
#define BTRFS_IOC_SUBVOL_SYNC_WAIT _IOW(BTRFS_IOCTL_MAGIC, 65, struct btrfs_ioctl_subvol_wait)
#endif

namespace {

// How a deleted subvolume's drop is seen.
enum drop_state { dropped = 0, present = 1, unknown = -1, waiting = -2 };

// A subvolume deleted but perhaps not yet dropped: btrfs frees its space
// only once its cleaner has gone through it.
struct deleted_subvolume {
    uint8_t fsid[BTRFS_FSID_SIZE];
    uint64_t id;
    std::string path;
    // Where only the wait that blocks can tell: a thread of its own waits,
    // and says here when the subvolume is gone.
    std::shared_ptr<std::atomic<int>> waited;
};

// Filled by delete_subvolume, which the removal calls for an operand or a
// subvolume nested in one; drained by wait_for_drop, which settling calls
// before a probe of free space.
std::vector<deleted_subvolume> undropped;

// The btrfs file system that fd is on, by its id; false for another.
bool btrfs_id(int fd, uint8_t fsid[BTRFS_FSID_SIZE])
{
    struct statfs fs;
    btrfs_ioctl_fs_info_args info {};
    if (fstatfs(fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC ||
        ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return false;
    std::memcpy(fsid, info.fsid, BTRFS_FSID_SIZE);
    return true;
}

// Whether the subvolume whose root has device number dev is mounted at a
// place, as a whole or in part: every btrfs mount that Linux lists, as
// mountinfo gives its point, has the device number of its subvolume.
bool mounted_elsewhere(dev_t dev)
{
    FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return false;
    bool mounted = false;
    char line[4096];
    while (!mounted && std::fgets(line, sizeof line, mounts) != nullptr) {
        char point[4096];
        const char *type = std::strstr(line, " - btrfs ");
        if (type == nullptr || std::sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1)
            continue;
        // The point is written with spaces, tabs, newlines and backslashes
        // as three octal digits after a backslash.
        std::string path;
        for (const char *p = point; *p != '\0'; p++) {
            const auto octal = [p](int k) { return p[k] >= '0' && p[k] <= '7'; };
            if (*p == '\\' && octal(1) && octal(2) && octal(3)) {
                path += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                path += *p;
            }
        }
        struct stat st;
        mounted = stat(path.c_str(), &st) == 0 && st.st_dev == dev;
    }
    std::fclose(mounts);
    return mounted;
}

// Whether no user but root and ourselves can rename what the directory
// described by dir holds, the subvolume described by sub among it.
bool renames_only_by_us(const struct stat &dir, const struct stat &sub)
{
    const uid_t us = geteuid();
    const bool others_write = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky directory only an entry's owner renames it.
    return ((dir.st_uid == 0 || dir.st_uid == us) && !others_write) ||
           ((dir.st_mode & S_ISVTX) != 0 && sub.st_uid == us);
}

bool read_only(int fd)
{
    uint64_t flags = 0;
    return ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 && (flags & BTRFS_SUBVOL_RDONLY) != 0;
}

// Clears the read-only flag of the subvolume open as fd; 0 or the error.
int make_writable(int fd)
{
    uint64_t flags = 0;
    if (ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0)
        return errno;
    flags &= ~static_cast<uint64_t>(BTRFS_SUBVOL_RDONLY);
    return ioctl(fd, BTRFS_IOC_SUBVOL_SETFLAGS, &flags) == 0 ? 0 : errno;
}

// Deletes subvolume id, whose root is in parent_fd, by its id; 0 or the
// error. What goes is remembered until it is dropped.
int destroy(int parent_fd, uint64_t id, const std::string &path)
{
    // The parent may be open for lookups only, which ioctl refuses.
    const int parent = openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno;
    btrfs_ioctl_vol_args_v2 args {};
    args.flags = BTRFS_SUBVOL_SPEC_BY_ID;
    args.subvolid = id;
    const int error = ioctl(parent, BTRFS_IOC_SNAP_DESTROY_V2, &args) == 0 ? 0 : errno;
    deleted_subvolume d {};
    d.id = id;
    d.path = path;
    if (error == 0 && btrfs_id(parent, d.fsid))
        undropped.push_back(std::move(d));
    close(parent);
    return error;
}

// Whether a subvolume that could not be deleted as one can still be emptied
// and removed as a directory: the call is missing (an older kernel), not
// permitted (a user without user_subvol_rm_allowed), refused for a
// read-only one or for nested subvolumes inside.
bool removable_as_directory(int error)
{
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
           error == EACCES || error == EROFS || error == ENOTEMPTY;
}

// Whether subvolume id is still there, dropped or not, as fd's file system
// tells root, who alone may search its trees.
drop_state searched(int fd, uint64_t id)
{
    btrfs_ioctl_search_args search {};
    search.key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    search.key.min_objectid = search.key.max_objectid = id;
    search.key.min_type = search.key.max_type = BTRFS_ROOT_ITEM_KEY;
    search.key.max_offset = search.key.max_transid = UINT64_MAX;
    search.key.nr_items = 1;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &search) != 0)
        return unknown;
    return search.key.nr_items > 0 ? present : dropped;
}

// Starts the wait that any user may make for d's drop in a thread of its
// own, since it blocks until then; the thread outlives a run that gives up.
void start_waiting(int fd, deleted_subvolume &d)
{
    d.waited = std::make_shared<std::atomic<int>>(waiting);
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const uint64_t id = d.id;
    try {
        std::thread([copy, id, waited = d.waited] {
            btrfs_ioctl_subvol_wait args {};
            args.subvolid = id;
            args.mode = BTRFS_SUBVOL_SYNC_WAIT_FOR_ONE;
            int result = 0;
            while ((result = ioctl(copy, BTRFS_IOC_SUBVOL_SYNC_WAIT, &args)) != 0 &&
                   errno == EINTR) {
            }
            // Gone while waited for, gone before, or never deleted.
            *waited = result == 0 || errno == ENOENT || errno == EEXIST ? dropped : unknown;
            close(copy);
        }).detach();
    } catch (const std::system_error &) {
        close(copy);
        *d.waited = unknown;
    }
}

// How d's drop is seen on fd's file system.
drop_state state_of(int fd, deleted_subvolume &d)
{
    const drop_state seen = searched(fd, d.id);
    if (seen != unknown)
        return seen;
    if (!d.waited)
        start_waiting(fd, d);
    const int waited = *d.waited;
    return waited == waiting ? present : static_cast<drop_state>(waited);
}

// Forgets the subvolumes of the file system fsid, fd's, that are dropped,
// or that nothing tells of while its free space has stopped growing;
// whether any of them is left.
bool forget_dropped(int fd, const uint8_t fsid[BTRFS_FSID_SIZE], bool still_freeing)
{
    bool left = false;
    for (size_t i = 0; i < undropped.size();) {
        deleted_subvolume &d = undropped[i];
        const bool ours = std::memcmp(d.fsid, fsid, BTRFS_FSID_SIZE) == 0;
        const drop_state state = ours ? state_of(fd, d) : present;
        if (ours && (state == dropped || (state == unknown && !still_freeing))) {
            undropped.erase(undropped.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        left = left || ours;
        i++;
    }
    return left;
}

// The blocks available on fd's file system.
uint64_t available(int fd)
{
    struct statvfs vfs;
    return fstatvfs(fd, &vfs) == 0 ? vfs.f_bavail : 0;
}

} // namespace
#endif

bool subvolume_root(int fd, uint64_t *id)
{
#ifdef AGETRIM_BTRFS
    struct stat st;
    struct statfs fs;
    btrfs_ioctl_get_subvol_info_args info {};
    // The call answers 1 for success on some kernels: only -1 is a failure.
    if (fstat(fd, &st) != 0 || st.st_ino != BTRFS_FIRST_FREE_OBJECTID || fstatfs(fd, &fs) != 0 ||
        fs.f_type != BTRFS_SUPER_MAGIC || ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) == -1)
        return false;
    *id = info.treeid;
    return true;
#else
    (void)fd;
    (void)id;
    return false;
#endif
}

bool nested_subvolume(int parent_fd, int fd, uint64_t *id)
{
#ifdef AGETRIM_BTRFS
    uint8_t parent[BTRFS_FSID_SIZE];
    uint8_t own[BTRFS_FSID_SIZE];
    return subvolume_root(fd, id) && btrfs_id(parent_fd, parent) && btrfs_id(fd, own) &&
           std::memcmp(parent, own, BTRFS_FSID_SIZE) == 0;
#else
    (void)parent_fd;
    return subvolume_root(fd, id);
#endif
}

subvolume_outcome delete_subvolume(int parent_fd, int fd, uint64_t id, const std::string &path)
{
    subvolume_outcome out;
#ifdef AGETRIM_BTRFS
    struct stat dir;
    struct stat sub;
    if (fstat(parent_fd, &dir) != 0 || fstat(fd, &sub) != 0) {
        out.error = errno;
        return out;
    }
    // The kernel deletes a subvolume mounted elsewhere without a word.
    if (mounted_elsewhere(sub.st_dev)) {
        out.text = "Subvolume mounted at another place";
        return out;
    }
    if (renames_only_by_us(dir, sub)) {
        int error = destroy(parent_fd, id, path);
        // The owner of a read-only snapshot may make it writable, and with
        // user_subvol_rm_allowed then delete it.
        if ((error == EROFS || error == EPERM) && read_only(fd) && make_writable(fd) == 0)
            error = destroy(parent_fd, id, path);
        out.gone = error == 0;
        if (error == 0 || !removable_as_directory(error)) {
            out.error = error;
            return out;
        }
    }
    // Left to the walk, which must be able to remove what it holds.
    if (read_only(fd) && (out.error = make_writable(fd)) != 0)
        out.text = "Read-only snapshot that only its owner can make writable";
#else
    (void)parent_fd;
    (void)fd;
    (void)id;
    (void)path;
#endif
    return out;
}

std::vector<std::string> wait_for_drop(int fd)
{
    std::vector<std::string> given_up;
#ifdef AGETRIM_BTRFS
    uint8_t fsid[BTRFS_FSID_SIZE];
    if (undropped.empty() || !btrfs_id(fd, fsid))
        return given_up;
    const time_t deadline = std::time(nullptr) + 60;
    long pause_ns = 10000000;
    uint64_t free_before = available(fd);
    int looks_without_growth = 0;
    for (;;) {
        // Where nothing tells whether a subvolume is dropped, free space
        // that has not grown over three looks, a sync before each, says so.
        const uint64_t free_now = available(fd);
        looks_without_growth = free_now > free_before ? 0 : looks_without_growth + 1;
        free_before = free_now;
        if (!forget_dropped(fd, fsid, looks_without_growth < 3))
            return given_up;
        if (std::time(nullptr) >= deadline)
            break;
        // The sync wakes the cleaner, which otherwise waits for the next
        // commit, up to 30 seconds.
        ioctl(fd, BTRFS_IOC_SYNC, nullptr);
        const struct timespec pause = {0, pause_ns};
        nanosleep(&pause, nullptr);
        pause_ns = std::min(pause_ns * 2, 500000000L);
    }
    // Given up once: a subvolume kept by a file held open in it must not
    // cost every later probe the whole wait again.
    for (size_t i = 0; i < undropped.size();) {
        if (std::memcmp(undropped[i].fsid, fsid, BTRFS_FSID_SIZE) != 0) {
            i++;
            continue;
        }
        given_up.push_back(undropped[i].path);
        undropped.erase(undropped.begin() + static_cast<ptrdiff_t>(i));
    }
#else
    (void)fd;
#endif
    return given_up;
}
