// btrfs subvolumes: found below an operand or as one, deleted as a whole
// where that is safe, and the wait until btrfs has dropped what was deleted.
// Where there is no btrfs (not Linux, older headers) nothing is a subvolume
// and there is nothing to wait for.
#ifndef AGETRIM_BTRFS_H
#define AGETRIM_BTRFS_H

#include <cstdint>
#include <string>
#include <vector>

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
// since an exchange of two names during the call would delete the other.
// Where it cannot go whole, it is left to be emptied and removed as a
// directory, made writable first if it is read-only (which its owner and
// root may do). It must stay where it is mounted at another place, or is
// read-only and not ours to change.
subvolume_outcome delete_subvolume(int parent_fd, int fd, uint64_t id, const std::string &path);

// Waits until btrfs has dropped the subvolumes deleted on the file system
// of the directory open as fd, as btrfs subvolume sync waits, waking its
// cleaner meanwhile; 60 seconds at most in a run. Returns the paths of
// those it gave up on then: each is given up once, never waited for again.
std::vector<std::string> wait_for_drop(int fd);

#endif
