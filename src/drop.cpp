// btrfs subvolumes deleted and not yet dropped, through Linux's btrfs
// ioctls, which are needed there also in a build against strict POSIX
// headers. Elsewhere nothing is ever deleted as a subvolume.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "drop.h"

#include "mounts.h"

#if defined(__linux__) && __has_include(<linux/btrfs.h>)
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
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
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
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
// subvolume nested in one, from the run's thread and from the walks'
// threads that share a tree out; drained by wait_for_drop, which settling
// calls from the run's thread before a probe of free space. Guarded by
// undropped_lock.
std::vector<deleted_subvolume> undropped;
std::mutex undropped_lock;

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

// Whether subvolume id is still there, dropped or not, as fd's file system
// tells root, who alone may search its trees.
drop_state searched(int fd, uint64_t id)
{
    std::string item;
    if (!root_tree_item(fd, id, BTRFS_ROOT_ITEM_KEY, &item))
        return unknown;
    return item.empty() ? dropped : present;
}

// Starts the wait that any user may make for d's drop in a thread of its
// own, since it blocks until then; the thread outlives a run that gives up.
void start_waiting(int fd, deleted_subvolume &d)
{
    d.waited = std::make_shared<std::atomic<int>>(waiting);
    // The root of the mount, which nothing deletes while it is mounted: a
    // directory of a later entry, held by the thread, could not be dropped.
    const int copy = open_mount_root(fd);
    const uint64_t id = d.id;
    if (copy < 0) {
        *d.waited = unknown;
        return;
    }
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

bool root_tree_item(int fd, uint64_t objectid, unsigned type, std::string *item)
{
    item->clear();
#ifdef AGETRIM_BTRFS
    btrfs_ioctl_search_args search {};
    search.key.tree_id = BTRFS_ROOT_TREE_OBJECTID;
    search.key.min_objectid = search.key.max_objectid = objectid;
    search.key.min_type = search.key.max_type = type;
    search.key.max_offset = search.key.max_transid = UINT64_MAX;
    search.key.nr_items = 1;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &search) != 0)
        return false;
    btrfs_ioctl_search_header header {};
    std::memcpy(&header, search.buf, sizeof header);
    if (search.key.nr_items > 0)
        item->assign(search.buf + sizeof header,
                     std::min<size_t>(header.len, sizeof search.buf - sizeof header));
    return true;
#else
    (void)fd;
    (void)objectid;
    (void)type;
    return false;
#endif
}

bool commit_btrfs(int fd)
{
#ifdef AGETRIM_BTRFS
    // The commit's own calls: BTRFS_IOC_SYNC, and syncfs, would first write
    // back every file's data.
    uint64_t transaction = 0;
    return ioctl(fd, BTRFS_IOC_START_SYNC, &transaction) == 0 &&
           ioctl(fd, BTRFS_IOC_WAIT_SYNC, &transaction) == 0;
#else
    (void)fd;
    return false;
#endif
}

bool same_btrfs(int a, int b)
{
#ifdef AGETRIM_BTRFS
    uint8_t one[BTRFS_FSID_SIZE];
    uint8_t other[BTRFS_FSID_SIZE];
    return btrfs_id(a, one) && btrfs_id(b, other) && std::memcmp(one, other, BTRFS_FSID_SIZE) == 0;
#else
    (void)a;
    (void)b;
    return true;
#endif
}

void remember_deleted(int fd, uint64_t id, const std::string &path)
{
#ifdef AGETRIM_BTRFS
    deleted_subvolume d {};
    d.id = id;
    d.path = path;
    if (btrfs_id(fd, d.fsid)) {
        const std::lock_guard<std::mutex> guard(undropped_lock);
        undropped.push_back(std::move(d));
    }
#else
    (void)fd;
    (void)id;
    (void)path;
#endif
}

std::vector<std::string> wait_for_drop(int fd)
{
    std::vector<std::string> given_up;
#ifdef AGETRIM_BTRFS
    uint8_t fsid[BTRFS_FSID_SIZE];
    // No removal runs while the probe waits, so the lock is held
    // throughout.
    const std::lock_guard<std::mutex> guard(undropped_lock);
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
        commit_btrfs(fd);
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
