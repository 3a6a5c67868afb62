// The removal walk: it empties one directory, children first, through
// descriptors alone, never following a symbolic link and never leaving the
// directory's file system. It knows paths, not entries, and never removes
// more than it is handed: whoever starts a walk decides what else happens
// (sharing a tree out, the operand's own removal). Its step, which reads
// one entry and removes it or says to enter it, is every walker's.
#ifndef AGETRIM_WALK_H
#define AGETRIM_WALK_H

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "btrfs.h"
#include "resolve.h"

// What stopped a removal: the call that failed, the object it failed on,
// and why: an error number, or a text of the program's own.
struct removal_failure {
    const char *call = nullptr; // null when nothing failed
    std::string path;           // empty: the operand itself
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
// other_object.
DIR *open_examined(int dir_fd, const char *name, const identity &id, int *error);
// The failure that a directory which open_examined could not open at path,
// in the tree of the operand entry_name, is reported with.
removal_failure open_failure(int error, const std::string &path, const char *entry_name);
// What becomes of the directory name in dir_fd, at path in the tree of the
// operand entry_name, that open_examined could not open with error: one
// that cannot be read is removed if it is empty (no failure); else the
// failure.
removal_failure unopened(int dir_fd, const char *name, int error, const std::string &path,
                         const char *entry_name);
// Whether the subvolume at path was decided as a whole by delete_subvolume
// (outcome v): gone, or staying with *f. False when the walk is to empty it.
bool decided_whole(const subvolume_outcome &v, const std::string &path, removal_failure *f);

// One walk under way; whoever started it sees it only in after_removal.
struct walk;

// What becomes of an entry that a walk reads.
enum class entry_fate {
    removed, // it goes, a directory of the tree once emptied
    kept,    // it stays, a directory of the tree emptied
    // It goes, a directory of the tree at once, since an earlier walk
    // emptied it; one that is not empty is emptied first.
    emptied,
};

// What a walk is given by whoever starts it.
struct walk_setup {
    const char *entry_name = nullptr; // the operand as given, named when the walk cannot go on
    dev_t dev = 0;                    // the tree's file system, never left
    size_t max_open = max_open_directories; // directories it may keep open
    // What becomes of what lies directly in the directory handed in: kept,
    // the directory's own time stays as it was, until a second walk, whose
    // top entries are emptied, removes what it holds.
    entry_fate top = entry_fate::removed;
    // Set by another walk of the same tree that stopped; this one then
    // stops at its next object. Null when the walk is alone.
    const std::atomic<bool> *stopped = nullptr;
    // Set when the walk is to stop at its next object for its caller, such
    // as for a stop signal; null when nothing interrupts it.
    const std::atomic<bool> *interrupted = nullptr;
    // Called after each step that the walk takes (directories it leaves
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

// What became of the next entry of a directory.
struct step {
    enum { end, done, enter, failed } what = end;
    const char *name = nullptr; // enter: its name, until the directory is read again
    identity id;                // enter: the directory as examined
    removal_failure failure;    // failed
};
// Reads the next entry of the directory dir, at path, in the tree of setup,
// and removes it (done), unless it is a directory of the tree's file system
// to be entered (enter); a nested subvolume or a directory of another file
// system goes as remove_other removes it. fate says what becomes of it:
// kept, what would be removed is left (done); emptied, a directory of the
// tree is removed at once, and entered only where that fails for what it
// holds. "." and ".." are passed; end when none is left.
step next_step(DIR *dir, const std::string &path, const walk_setup &setup, entry_fate fate);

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
// object id, with everything in it; with keep, it is only emptied.
removal_failure remove_subtree(int parent_fd, const char *name, const identity &id,
                               const std::string &path, const walk_setup &setup, bool keep = false);

#endif
