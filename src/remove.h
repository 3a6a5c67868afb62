// How one operand goes: its way resolved once, its identity checked, then
// deleted as one subvolume, or emptied by one walk or several and removed
// itself.
#ifndef AGETRIM_REMOVE_H
#define AGETRIM_REMOVE_H

#include <ctime>

#include "resolve.h"
#include "walk.h"

// The time that a directory operand whose removal failed is given back, so
// that it does not look new because objects in it went: which ('a' its
// access time, 'm' its modification time, 0 none) and the time itself.
struct kept_time {
    char which = 0;
    time_t time = 0;
};

// Removes path and, for a directory, everything below it, children first,
// never following a symbolic link and never leaving the file system of path.
// Nothing is touched when the object at path is no longer the one examined.
// The first object that cannot be removed stops the removal (what was
// removed stays removed) and is returned, and the directory at path gets
// back its time. With hold_signals, the signals that stop a run are held
// (hold_stop_signals) from just before the operand itself is removed, so
// that its removal can be logged before they take effect.
removal_failure remove_tree(const char *path, const identity &examined, bool hold_signals,
                            const kept_time &back = kept_time {});

#endif
