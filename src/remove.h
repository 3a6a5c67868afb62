// How one operand goes: its way resolved once, its identity checked, then
// deleted as one subvolume, or emptied by one walk or several and removed
// itself.
#ifndef AGETRIM_REMOVE_H
#define AGETRIM_REMOVE_H

#include <ctime>

#include "resolve.h"
#include "walk.h"

// One operand to remove, as the entry list found it.
struct removal {
    const char *path = nullptr;
    identity examined; // the object that its name held
    // Hold the signals that stop a run from just before the operand itself
    // goes, so that its removal can be logged before they take effect.
    bool hold_signals = false;
    // The time that a directory operand gets back when it stays (after a
    // failure, or for a stop signal), so that it does not look new because
    // objects in it went: which ('a' its access time, 'm' its modification
    // time, 0 none) and the time itself.
    char time_kind = 0;
    time_t time = 0;
};

// Removes r.path and, for a directory, everything below it, children first,
// never following a symbolic link and never leaving the file system of the
// path. Nothing is touched when the object at the path is no longer the one
// examined. The first object that cannot be removed stops the removal (what
// was removed stays removed) and is returned. A stop signal that comes while
// a directory operand is emptied ends the process once the walks have
// stopped and the operand has its time back.
removal_failure remove_tree(const removal &r);

#endif
