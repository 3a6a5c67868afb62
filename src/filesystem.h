// What particular file systems need of a removal and of a probe of free
// space: whether a directory is the root of a mount, and settling before a
// probe (btrfs subvolumes are btrfs.h's, their drop drop.h's). Each
// platform's own calls are here, each with the fallback of a system without
// them.
#ifndef AGETRIM_FILESYSTEM_H
#define AGETRIM_FILESYSTEM_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

// Examines name in dir_fd without following a link (type, mode, identity,
// link count and the access and modification times, to the nanosecond);
// returns 0 or the error.
// Where the platform tells, also says whether it is the root of a mount
// (*mount_root 1, else 0; -1 where it cannot tell), which a bind mount of
// the same device is, although its device number is the same as its
// parent's.
int examine(int dir_fd, const char *name, struct stat *st, int *mount_root);
// Examines the entry d read from the directory open as dir_fd as examine
// does; 0 or the error. Where the directory tells the type, a
// non-directory needs no examining, since unlinkat removes neither a
// directory nor a link's target (one that changed in the meantime only
// makes it fail): only its type is set then.
int examine_entry(int dir_fd, const struct dirent *d, struct stat *st, int *mount_root);
// The statistics of the file system that holds path or, when path is gone,
// held it (that of the directory it was in); false when neither is there.
bool statvfs_near(const char *path, struct statvfs *vfs);
// Lets the file system that holds path show the space that removals freed:
// waits until btrfs has dropped the subvolumes deleted on it and commits it
// (its own commit, which writes no file's data), waits until xfs has freed
// what removed files held, flushes ZFS and UFS (syncfs, or sync where the
// system has no syncfs), and leaves alone those that free at once (ext4).
// Returns the paths of deleted subvolumes whose drop it gave up waiting for.
std::vector<std::string> settle(const char *path);

#endif
