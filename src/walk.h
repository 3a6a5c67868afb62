// The removal walk: it empties one directory, children first, through
// descriptors alone, never following a symbolic link and never leaving the
// directory's file system. It knows paths, not entries, and never removes
// more than it is handed: whoever starts a walk decides what else happens
// (sharing a tree out, the operand's own removal).
#ifndef AGETRIM_WALK_H
#define AGETRIM_WALK_H

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "resolve.h"

// What stopped a removal: the call that failed, the object it failed on,
// and why: an error number, or a text of the program's own.
struct removal_failure {
    const char *call = nullptr; // null when nothing failed
    std::string path;
    int error = 0;
    const char *text = nullptr; // when set, said in place of the error's text
};

// The failure of call on path, for error or, when set, text.
removal_failure failure_of(const char *call, std::string path, int error,
                           const char *text = nullptr);

// The call named when a walk cannot start or a directory cannot be read. The
// walk once was nftw's, and the name stays because it is the one that users
// and their scripts see in messages.
extern const char walk_call[];

// At most this many directories are open at once in the walks of one tree.
constexpr size_t max_open_directories = 64;

// The error of open_examined when another object has taken the name.
constexpr int other_object = -1;

// Opens the directory name in dir_fd for reading if it is still the object
// id. Returns its stream, or null with *error: an error number, or
// other_object. EACCES means a directory that cannot be read, which can
// still be removed if it is empty.
DIR *open_examined(int dir_fd, const char *name, const identity &id, int *error);
// The failure that a directory which open_examined could not open at path,
// in the tree of the operand entry_name, is reported with.
removal_failure open_failure(int error, const std::string &path, const char *entry_name);

// What became of an object found in a directory.
enum class found { removed, directory, other, failed };
// Removes the object d found in dir_fd, unless it is a directory of file
// system dev, which is left to be entered, or a directory of another that
// is not a mount point, left to remove_other (its status then in *st). A
// failure answers with its error in *error.
found remove_or_keep(int dir_fd, const struct dirent *d, dev_t dev, struct stat *st, int *error);

// One walk under way; whoever started it sees it only in after_removal.
struct walk;

// What a walk is given by whoever starts it.
struct walk_setup {
    const char *entry_name = nullptr; // the operand as given, named when the walk cannot go on
    dev_t dev = 0;                    // the tree's file system, never left
    size_t max_open = max_open_directories; // directories it may keep open
    // Set by another walk of the same tree that stopped; this one then
    // stops at its next object. Null when the walk is alone.
    const std::atomic<bool> *stopped = nullptr;
    // Set when the walk is to stop at its next object for its caller, such
    // as for a stop signal; null when nothing interrupts it.
    const std::atomic<bool> *interrupted = nullptr;
    // Called after each object that the walk removes (directories it leaves
    // aside); it may lower the walk's share of open directories.
    std::function<void(walk &)> after_removal;
};

// Whether the walks of setup are to stop: another walk of the tree stopped,
// or the caller interrupted them.
bool walks_stopped(const walk_setup &setup);
// How many directories w holds open.
size_t open_directories(const walk &w);
// Lets w keep no more than most directories open from now on, closing its
// shallowest ones at once; it re-opens them on the way back up.
void limit_open(walk &w, size_t most);

// Empties the directory open as dir, at path. dir itself stays open and in
// place; the first object that cannot be removed stops the walk and is
// returned (what was removed stays removed).
removal_failure empty_directory(DIR *dir, const std::string &path, const walk_setup &setup);
// Removes the directory name in parent_fd, at path, examined as st, which
// lies on another file system than the tree of setup and is not a mount
// point: a btrfs subvolume nested in the tree goes whole or by a walk of its
// own; anything else only when empty, such as the placeholder that a
// snapshot holds where its source held a subvolume.
removal_failure remove_other(int parent_fd, const char *name, const struct stat &st,
                             const std::string &path, const walk_setup &setup);
// Removes the directory name in parent_fd, at path, if it is still the
// object id, with everything in it.
removal_failure remove_subtree(int parent_fd, const char *name, const identity &id,
                               const std::string &path, const walk_setup &setup);

#endif
