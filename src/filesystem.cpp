// What particular file systems need: statx's mount root on Linux, and
// flushing a file system that frees late before its free space is read. Linux's own calls
// (statx, syncfs) are needed there also in a build against strict POSIX
// headers.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#ifdef __FreeBSD__
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "drop.h"
#include "resolve.h"

int examine(int dir_fd, const char *name, struct stat *st, int *mount_root)
{
    *mount_root = -1;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_ATIME | STATX_MTIME,
              &sx) == 0) {
        st->st_mode = sx.stx_mode;
        st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
        st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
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

int examine_entry(int dir_fd, const struct dirent *d, struct stat *st, int *mount_root)
{
    *st = {};
    *mount_root = -1;
#ifdef DT_DIR
    if (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) {
        st->st_mode = S_IFREG;
        return 0;
    }
#endif
    return examine(dir_fd, d->d_name, st, mount_root);
}

bool statvfs_near(const char *path, struct statvfs *vfs)
{
    return statvfs(path, vfs) == 0 || statvfs(parent_of(split(path)).c_str(), vfs) == 0;
}

// What a file system needs before its free space shows what removals freed.
enum class settling {
    none,   // it frees at once (ext4, tmpfs)
    watch,  // it frees in the background soon after (xfs): a wait for that
    commit, // its own commit, which writes no file's data (btrfs)
    flush,  // a flush of all it holds (ZFS, UFS with soft updates)
};

// What the file system of the directory open as fd needs. A flush writes
// back what other programs are writing too, for seconds during a large
// write, so only a file system that frees late is flushed, and one that
// can commit without it is committed.
static settling settling_of(int fd)
{
#if defined(__linux__)
    // ZFS is built apart from Linux, whose headers do not name its number.
    const long zfs_super_magic = 0x2fc12fc1;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || fs.f_type == zfs_super_magic)
        return settling::flush;
    if (fs.f_type == XFS_SUPER_MAGIC)
        return settling::watch;
    return fs.f_type == BTRFS_SUPER_MAGIC ? settling::commit : settling::none;
#elif defined(__FreeBSD__)
    struct statfs fs;
    return fstatfs(fd, &fs) != 0 || std::strcmp(fs.f_fstypename, "zfs") == 0 ||
                   std::strcmp(fs.f_fstypename, "ufs") == 0
               ? settling::flush
               : settling::none;
#else
    (void)fd;
    return settling::flush;
#endif
}

// Waits until xfs has freed what the files removed on the file system of
// fd held, which it does in the background (since Linux 5.15); false where
// that cannot be asked. The call trims the space allocated ahead beyond the
// end of files no smaller than a size that no file reaches, so none, and
// then waits for the freeing; it writes back no file's data.
static bool wait_for_xfs(int fd)
{
#ifdef __linux__
    // The request as the kernel defines it, which only xfs's own headers
    // declare.
    struct {
        uint32_t version = 1;
        uint32_t flags = 1 << 4; // files no smaller than min_file_size
        uint32_t uid = 0, gid = 0, project = 0, pad32 = 0;
        uint64_t min_file_size = UINT64_MAX;
        // cppcheck-suppress unusedStructMember
        uint64_t pad64[12] = {};
    } request;
    static_assert(sizeof request == 128, "the kernel's layout");
    const unsigned long free_eofblocks = _IOR('X', 58, request);
    return ioctl(fd, free_eofblocks, &request) == 0;
#else
    (void)fd;
    return false;
#endif
}

// Waits while the free space of the file system of fd grows, a look each
// millisecond, until it has not grown for five looks, a second at most:
// where xfs cannot be asked, what removed files held is freed in the
// background within a millisecond or so of a removal.
static void watch_free_space(int fd)
{
    fsblkcnt_t before = 0;
    for (int look = 0, still = 0; look < 1000 && still < 5; look++) {
        struct statvfs vfs;
        if (fstatvfs(fd, &vfs) != 0)
            return;
        still = look > 0 && vfs.f_bfree <= before ? still + 1 : 0;
        before = vfs.f_bfree;
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

std::vector<std::string> settle(const char *path)
{
    std::vector<std::string> given_up;
    // The entry's own directory, or the one that holds it: never a device
    // or a fifo, which opening could disturb.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fd = open(parent_of(split(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        sync();
        return given_up;
    }
    given_up = wait_for_drop(fd);
    const settling needs = settling_of(fd);
    if (needs == settling::watch && !wait_for_xfs(fd))
        watch_free_space(fd);
    bool settled = needs == settling::none || needs == settling::watch ||
                   (needs == settling::commit && commit_btrfs(fd));
#ifdef __linux__
    settled = settled || syncfs(fd) == 0;
#endif
    close(fd);
    if (!settled)
        sync();
    return given_up;
}
