// The safe way to an operand: its parent directory opened one component at
// a time, the checks of the operand's own name, and what is done at that
// name only while it holds the object examined. It knows paths and owners,
// never entries, and reports nothing itself: it answers with an error number
// or a refusal, and its caller reports.
#ifndef AGETRIM_RESOLVE_H
#define AGETRIM_RESOLVE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// The object that the entry list found at an operand's own name (as lstat
// sees it: a link, not its target).
struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

// An operand split for removal: its path without trailing slashes, and
// where its last component starts.
struct operand {
    std::string path;
    size_t base = 0;
};

// Splits path into its directory part and its last component.
operand split(const char *path);
// The error that refuses an operand by its name, or 0. They are the answers
// rmdir gives: EBUSY for the root directory, EINVAL for a path that ends in
// "." or "..".
int refusal(const operand &o);
// True when st is the root directory.
bool is_root(const struct stat &st);
// The error for a path that is never removed, or 0: the root directory, or
// one whose last component is "." or "..". examined is what lstat says of
// path: a link to the root directory is only a link.
int removal_refusal(const char *path, const struct stat &examined);
// Opens the directory that holds an operand, one component at a time from
// "/" or the working directory, or returns the one still open for the
// operand before. Returns the descriptor, or -1 with errno, or -1 with
// *unsafe when a step of the way could have been redirected by another user.
int open_parent(const std::string &parent, bool *unsafe);
// Sets the modification (which 'm') or access (which 'a') time of the
// directory at path back to t, if it is still the one examined: a directory
// whose removal failed must not look new because objects in it went.
void set_time_back(const char *path, const identity &examined, char which, time_t t);
// The subvolume id of the directory open as dir_fd when it is the root of a
// btrfs subvolume (always false where there is no btrfs).
bool subvolume_root(int dir_fd, uint64_t *id);
// Deletes subvolume id, whose root is a directory in parent_fd, as btrfs
// deletes a snapshot: by id, so that no rename since its root was examined
// can redirect it, read-only or not. Returns 0 or the error.
int delete_subvolume(int parent_fd, uint64_t id);
// Lets the file system that holds path show the space that removals freed:
// waits until btrfs has dropped the subvolumes deleted on it (60 seconds at
// most), then flushes it (syncfs, or sync where the system has no syncfs).
void settle(const char *path);
// Closes fd, if it is open, without losing the error that made it go.
void close_keeping_errno(int fd);

#endif
