// What particular file systems need: statx's mount root on Linux, btrfs
// subvolumes, and flushing a file system before its free space is read.
// Linux's own calls (statx, syncfs, the btrfs ioctls) are needed there also
// in a build against strict POSIX headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "filesystem.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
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
#include <string>
#include <vector>

#include "resolve.h"

int examine(int dir_fd, const char *name, struct stat *st, int *mount_root)
{
    *mount_root = -1;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK, &sx) == 0) {
        st->st_mode = sx.stx_mode;
        st->st_ino = sx.stx_ino;
        st->st_nlink = sx.stx_nlink;
        st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
            *mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
        return 0;
    }
    if (errno != ENOSYS)
        return errno;
#endif
    return fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool removable_as_directory(int error)
{
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP || error == EPERM ||
           error == EACCES || error == ENOTEMPTY;
}

#ifdef AGETRIM_BTRFS
// A subvolume deleted but perhaps not yet dropped: btrfs frees its space
// only once its cleaner has gone through it.
struct deleted_subvolume {
    uint8_t fsid[BTRFS_FSID_SIZE];
    uint64_t id;
};
// Filled by delete_subvolume, which the removal of an operand calls;
// drained by settle, which the free-space policy calls before each probe.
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

bool statvfs_near(const char *path, struct statvfs *vfs)
{
    return statvfs(path, vfs) == 0 || statvfs(parent_of(split(path)).c_str(), vfs) == 0;
}

void settle(const char *path)
{
    // The entry's own directory, or the one that holds it: never a device
    // or a fifo, which opening could disturb.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fd = open(parent_of(split(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        sync();
        return;
    }
#ifdef AGETRIM_BTRFS
    wait_for_drop(fd);
#endif
    // xfs frees what removed files held in the background: measuring it
    // makes it finish that first, and the flush then shows what it freed.
    struct statvfs vfs;
    fstatvfs(fd, &vfs);
#ifdef __linux__
    const bool flushed = syncfs(fd) == 0;
#else
    const bool flushed = false;
#endif
    close(fd);
    if (!flushed)
        sync();
}
