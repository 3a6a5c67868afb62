// btrfs subvolumes: found below an operand or as one, and deleted as a
// whole where that is safe (drop.h waits until btrfs has dropped them).
// Where there is no btrfs (not Linux, older headers) nothing is a subvolume.
#ifndef AGETRIM_BTRFS_H
#define AGETRIM_BTRFS_H

#include <cstdint>
#include <string>

// The subvolume id of the directory open as fd when it is the root of a
// btrfs subvolume.
bool subvolume_root(int fd, uint64_t *id);
// The same, and on the same btrfs file system as the directory open as
// parent_fd: a subvolume nested in the tree being removed.
bool nested_subvolume(int parent_fd, int fd, uint64_t *id);

// What became of a subvolume that delete_subvolume was asked to delete.
struct subvolume_outcome {
    bool gone = false; // deleted as a whole
    // It must stay: why, as an error number or, where set, a text.
    int error = 0;
    const char *text = nullptr;
};

// Deletes the subvolume open as fd (its id, its root a directory in
// parent_fd, at path) as a whole, as btrfs subvolume delete does, read-only
// ones too: by its id, and only where no other user can rename in parent_fd,
// since an exchange of two names during the call would delete the other,
// and no mount of any namespace lies on it or below it, since the kernel
// would detach them. Where it cannot go whole, it is left to be emptied and
// removed as a directory, made writable first if it is read-only (which its
// owner and root may do). It must stay untouched where a mount shows it at
// another place, where it is read-only and not ours to change, and where
// the kernel refuses to delete it for what it is (the default subvolume,
// one being sent or holding an active swap file) to a caller who may
// delete subvolumes.
subvolume_outcome delete_subvolume(int parent_fd, int fd, uint64_t id, const std::string &path);

#endif
