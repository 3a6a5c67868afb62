// What the process may use: the CPUs it may run on, as nproc counts them,
// and the descriptors it may still open.
#ifndef AGETRIM_RESOURCES_H
#define AGETRIM_RESOURCES_H

#include <cstddef>

// The CPUs that the process may run on, counted once a run.
size_t usable_cpus();
// How many more descriptors the process can open, counted up to most by
// taking them, as copies of fd.
size_t free_descriptors(int fd, size_t most);
// How many directories, up to most_held, the top of a tree may keep open: a
// quarter of the descriptors left, as far as the highest one open,
// highest_fd, tells, so that the walks below keep enough.
size_t held_room(int highest_fd, size_t most_held);

#endif
