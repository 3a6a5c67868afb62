// How one operand goes: its way resolved once, its identity checked, then
// deleted as one subvolume, or emptied by one walk or several and removed
// itself. The stop signals are held and released here alone.
#ifndef AGETRIM_REMOVE_H
#define AGETRIM_REMOVE_H

#include <functional>

#include "resolve.h"
#include "walk.h"

// One operand to remove, as the entry list found it.
struct removal {
    const char *path = nullptr;
    identity examined; // the object that its name held
    // Called just after the operand itself went, with the signals that stop
    // a run held, so that none can come between the removal and its line in
    // a log; empty when nothing is logged.
    std::function<void()> removed;
    // Which time of a directory operand is set back to what it was when
    // the removal began, where it stays (after a failure, or for a stop
    // signal), so that it does not look new because objects in it went:
    // 'a' its access time, 'm' its modification time, 0 none.
    char time_kind = 0;
};

// Removes r.path and, for a directory, everything below it, children first,
// never following a symbolic link and never leaving the file system of the
// path. Nothing is touched when the object at the path is no longer the one
// examined. What lies directly in a directory goes last, so that its time
// stays as it was until then. The first object that cannot be removed
// stops the removal (what was removed stays removed) and is returned, and
// so is memory that runs out (ENOMEM, on the operand itself). A stop
// signal that comes while a directory operand is emptied ends the process
// once the walks have stopped and the operand has its time back.
removal_failure remove_tree(const removal &r);

#endif
