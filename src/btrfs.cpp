// btrfs subvolumes, through Linux's btrfs ioctls, which are needed there
// also in a build against strict POSIX headers. Elsewhere nothing is a
// subvolume.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif
#include "btrfs.h"

#include "drop.h"
#include "mounts.h"

#if defined(__linux__) && __has_include(<linux/btrfs.h>)
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#if defined(BTRFS_IOC_SNAP_DESTROY_V2) && defined(BTRFS_IOC_GET_SUBVOL_INFO)
#define AGETRIM_BTRFS 1
#endif
#endif

#ifdef AGETRIM_BTRFS
#include <endian.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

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

// Sets or clears the read-only flag of the subvolume open as fd; 0 or the
// error.
int set_read_only(int fd, bool on)
{
    uint64_t flags = 0;
    if (ioctl(fd, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0)
        return errno;
    flags &= ~static_cast<uint64_t>(BTRFS_SUBVOL_RDONLY);
    flags |= on ? BTRFS_SUBVOL_RDONLY : 0;
    return ioctl(fd, BTRFS_IOC_SUBVOL_SETFLAGS, &flags) == 0 ? 0 : errno;
}

int make_writable(int fd)
{
    return set_read_only(fd, false);
}

// The id of the default subvolume of fd's file system, which the kernel
// never deletes; 0 where that cannot be told (only root may search).
uint64_t default_subvolume(int fd)
{
    std::string item;
    btrfs_dir_item dir {};
    if (!root_tree_item(fd, BTRFS_ROOT_TREE_DIR_OBJECTID, BTRFS_DIR_ITEM_KEY, &item) ||
        item.size() < sizeof dir)
        return 0;
    std::memcpy(&dir, item.data(), sizeof dir);
    return le64toh(dir.location.objectid);
}

// Whether a swap file that is in use lies in the subvolume with device
// number dev.
bool holds_active_swap(dev_t dev)
{
    FILE *swaps = std::fopen("/proc/swaps", "re");
    if (swaps == nullptr)
        return false;
    bool held = false;
    char path[4096];
    char type[32];
    int c = 0;
    while ((c = std::fgetc(swaps)) != EOF && c != '\n') {
    }
    struct stat st;
    while (!held && std::fscanf(swaps, "%4095s %31s%*[^\n]", path, type) == 2)
        held = std::strcmp(type, "file") == 0 && stat(unescaped(path).c_str(), &st) == 0 &&
               st.st_dev == dev;
    std::fclose(swaps);
    return held;
}

// Whether the subvolume open as fd or the directory parent_fd, which holds
// it, is append-only or immutable, which no one deletes from.
bool unchangeable(int parent_fd, int fd)
{
    const int parent = openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int own = 0;
    int held = 0;
    const bool read = parent >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &own) == 0 &&
                      ioctl(parent, FS_IOC_GETFLAGS, &held) == 0;
    if (parent >= 0)
        close(parent);
    const int fixed = FS_APPEND_FL | FS_IMMUTABLE_FL;
    return read && ((own & FS_IMMUTABLE_FL) != 0 || (held & fixed) != 0);
}

// Why the kernel refuses to delete the subvolume open as fd, in parent_fd,
// to a caller who may delete subvolumes (its default subvolume aside, which
// only root can tell); null for its own error.
const char *refusal(int parent_fd, int fd)
{
    struct stat sub;
    if (fstat(fd, &sub) == 0 && holds_active_swap(sub.st_dev))
        return "Subvolume holding an active swap file";
    if (unchangeable(parent_fd, fd))
        return nullptr;
    // For root, which has ruled out the default subvolume, only a send is
    // left; any other user cannot rule it out.
    return geteuid() == 0 ? "Subvolume being sent" : "Default subvolume, or one being sent";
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
    if (error == 0)
        remember_deleted(parent, id, path);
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

// Deletes the subvolume open as fd, its id, whose root is in parent_fd, as
// a whole, into *out; false when it is left to the walk. may_delete says
// that the caller may delete subvolumes, to whom the kernel's EPERM is a
// refusal of the subvolume as it is, which then stays untouched.
bool delete_whole(int parent_fd, int fd, uint64_t id, const std::string &path, bool may_delete,
                  subvolume_outcome *out)
{
    int error = destroy(parent_fd, id, path);
    // The owner of a read-only snapshot may make it writable, and with
    // user_subvol_rm_allowed then delete it.
    bool made_writable = false;
    if ((error == EROFS || error == EPERM) && read_only(fd) && make_writable(fd) == 0) {
        made_writable = true;
        error = destroy(parent_fd, id, path);
    }
    out->gone = error == 0;
    const bool refused = error == EPERM && may_delete;
    if (error == 0 || (!refused && removable_as_directory(error)))
        return error == 0;
    if (made_writable)
        set_read_only(fd, true);
    out->error = error;
    out->text = refused ? refusal(parent_fd, fd) : nullptr;
    return true;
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
    return subvolume_root(fd, id) && same_btrfs(parent_fd, fd);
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
    // The kernel deletes a subvolume mounted elsewhere, in any namespace,
    // without a word, and detaches every mount below one that it deletes.
    const mounts_near mounts = mounts_near_directory(fd, id);
    if (mounts.shown) {
        out.text = "Subvolume mounted at another place";
        return out;
    }
    // What the next boot mounts is never emptied either.
    const bool privileged = geteuid() == 0;
    if (privileged && default_subvolume(fd) == id) {
        out.text = "Default subvolume of its file system";
        return out;
    }
    if (mounts.known && !mounts.below && renames_only_by_us(dir, sub) &&
        delete_whole(parent_fd, fd, id, path,
                     privileged || has_option(mounts.options, "user_subvol_rm_allowed"), &out))
        return out;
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
