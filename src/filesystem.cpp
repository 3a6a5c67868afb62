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
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#ifdef __FreeBSD__
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <cerrno>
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

// Whether the file system of the directory open as fd frees what removals
// held late, after a commit or in the background (btrfs, xfs, ZFS, UFS with
// soft updates), so that a probe must flush it first. Elsewhere the space
// is free at once, and a flush would only write back what other programs
// are writing: during a 1 GiB write, 0.9 to 1.5 s a probe on ext4.
static bool frees_late(int fd)
{
#if defined(__linux__)
    // ZFS is built apart from Linux, whose headers do not name its number.
    const long zfs_super_magic = 0x2fc12fc1;
    struct statfs fs;
    return fstatfs(fd, &fs) != 0 || fs.f_type == BTRFS_SUPER_MAGIC ||
           fs.f_type == XFS_SUPER_MAGIC || fs.f_type == zfs_super_magic;
#elif defined(__FreeBSD__)
    struct statfs fs;
    return fstatfs(fd, &fs) != 0 || std::strcmp(fs.f_fstypename, "zfs") == 0 ||
           std::strcmp(fs.f_fstypename, "ufs") == 0;
#else
    (void)fd;
    return true;
#endif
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
    // xfs frees what removed files held in the background: measuring it
    // makes it finish that first, and the flush then shows what it freed.
    struct statvfs vfs;
    fstatvfs(fd, &vfs);
    bool flushed = !frees_late(fd);
#ifdef __linux__
    flushed = flushed || syncfs(fd) == 0;
#endif
    close(fd);
    if (!flushed)
        sync();
    return given_up;
}
