// The mounts of every mount namespace that the run can read: on Linux its
// own namespace's mountinfo and that of every other namespace that a
// process in /proc is in, each namespace read once. Elsewhere nothing is
// known of mounts. It knows mounts and paths, never removal.
#ifndef AGETRIM_MOUNTS_H
#define AGETRIM_MOUNTS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// One line of a mountinfo table, its fields as written (paths escaped).
struct mount_line {
    uint64_t id = 0;          // unique on the whole system, in every namespace
    uint64_t parent = 0;      // the mount it is mounted on
    dev_t fs = 0;             // its file system, as the table numbers it
    std::string_view root;    // the directory mounted, from the file system's top
    std::string_view point;   // where it is mounted, as the process read sees it
    std::string_view options; // the file system's own options
};

// Splits one line of a mountinfo table (without its newline) into *m;
// false for a line of another form.
bool split_mount_line(std::string_view line, mount_line *m);
// A path as /proc writes it, with spaces, tabs, newlines and backslashes as
// three octal digits after a backslash, written out.
std::string unescaped(std::string_view text);
// Whether path lies at or below dir, in whole components.
bool path_within(const std::string &path, const std::string &dir);
// The number that options (name=value,...) give name, or 0.
uint64_t option_number(std::string_view options, std::string_view name);
// Whether options (a,b=c,...) hold name by itself.
bool has_option(std::string_view options, std::string_view name);

// What the mounts of every namespace say of a directory.
struct mounts_near {
    bool known = false;  // where the run's own table does not place it, nothing is
    bool shown = false;  // a mount shows it, or part of it, at another place
    bool below = false;  // a mount lies on it or below it
    std::string options; // the options of its file system, as mounted where the run sees it
};
// What the mounts of every namespace that the run can read say of the
// directory open as fd; a btrfs mount shows it also where it mounts the
// subvolume whose id is subvolume (0 for none).
mounts_near mounts_near_directory(int fd, uint64_t subvolume);
// Opens the root of the mount that the directory open as fd lies on: a
// directory that nothing removes while it is mounted. Returns the
// descriptor, or -1.
int open_mount_root(int fd);

#endif
