// What particular file systems need of a removal and of a probe of free
// space: whether a directory is the root of a mount, btrfs subvolumes and
// the wait for their drop, settling before a probe. Each platform's own
// calls are here, each with the fallback of a system without them.
#ifndef AGETRIM_FILESYSTEM_H
#define AGETRIM_FILESYSTEM_H

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>

// Examines name in dir_fd without following a link (type, mode, identity
// and link count); returns 0 or the error.
// Where the platform tells, also says whether it is the root of a mount
// (*mount_root 1, else 0; -1 where it cannot tell), which a bind mount of
// the same device is, although its device number is the same as its
// parent's.
int examine(int dir_fd, const char *name, struct stat *st, int *mount_root);
// The subvolume id of the directory open as dir_fd when it is the root of a
// btrfs subvolume (always false where there is no btrfs).
bool subvolume_root(int dir_fd, uint64_t *id);
// Deletes subvolume id, whose root is a directory in parent_fd, as btrfs
// deletes a snapshot: by id, so that no rename since its root was examined
// can redirect it, read-only or not. Returns 0 or the error.
int delete_subvolume(int parent_fd, uint64_t id);
// Whether a subvolume that could not be deleted as one can still be emptied
// and removed as a directory: the call is missing (not btrfs, an older
// kernel), not permitted (a user without user_subvol_rm_allowed), or
// refused for nested subvolumes inside.
bool removable_as_directory(int error);
// The statistics of the file system that holds path or, when path is gone,
// held it (that of the directory it was in); false when neither is there.
bool statvfs_near(const char *path, struct statvfs *vfs);
// Lets the file system that holds path show the space that removals freed:
// waits until btrfs has dropped the subvolumes deleted on it (60 seconds at
// most), then flushes it (syncfs, or sync where the system has no syncfs).
void settle(const char *path);

#endif
