// btrfs subvolumes deleted and not yet dropped: btrfs frees a deleted
// subvolume's space only once its cleaner has gone through it, so a probe
// of free space waits for that first. Where there is no btrfs nothing is
// remembered and there is nothing to wait for.
#ifndef AGETRIM_DROP_H
#define AGETRIM_DROP_H

#include <cstdint>
#include <string>
#include <vector>

// Reads the first item of objectid and type in the root tree of the btrfs
// file system of fd into *item (empty where there is none); false where
// the tree cannot be searched (only root may).
bool root_tree_item(int fd, uint64_t objectid, unsigned type, std::string *item);
// Commits the current transaction of the btrfs file system of fd, which
// shows the space of what was removed, without writing back any file's
// data; false where that cannot be done.
bool commit_btrfs(int fd);
// Whether the directories open as a and b lie on one btrfs file system (on
// a system without btrfs, whether they might: always).
bool same_btrfs(int a, int b);
// Remembers subvolume id, just deleted at path on the btrfs file system of
// the directory open as fd, until it is dropped.
void remember_deleted(int fd, uint64_t id, const std::string &path);
// Waits until btrfs has dropped the subvolumes deleted on the file system
// of the directory open as fd, as btrfs subvolume sync waits, waking its
// cleaner meanwhile; 60 seconds at most in a run. Returns the paths of
// those it gave up on then: each is given up once, never waited for again.
std::vector<std::string> wait_for_drop(int fd);

#endif
