// The removal walk: deletes a path and everything below it.
#ifndef AGETRIM_REMOVE_H
#define AGETRIM_REMOVE_H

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

// Removes path and, for a directory, everything below it, children first,
// never following a symbolic link and never leaving the file system of path.
// Nothing is touched when the object at path is no longer the one examined.
// The first object that cannot be removed stops the removal (what was
// removed stays removed) and is returned. With hold_signals, the signals that
// stop a run are held (hold_stop_signals) from just before the operand itself
// is removed, so that its removal can be logged before they take effect.
removal_failure remove_tree(const char *path, const identity &examined, bool hold_signals);

#endif
