// One large tree emptied by several walks at once: its top read first and
// kept open, the subdirectories found there handed out one walk each, as
// many walks as the process has CPUs to run them on and descriptors for.
#ifndef AGETRIM_SHARE_H
#define AGETRIM_SHARE_H

#include <dirent.h>

#include <cstddef>
#include <string>

#include "walk.h"

// Empties the directory open as top, at path, as empty_directory does, with
// up to cpus walks of setup's tree. The walks start only once the run's own
// walk has proven the tree large; the first failure of any walk stops them
// all and is returned. top itself stays open and in place.
removal_failure empty_shared(DIR *top, const std::string &path, const walk_setup &setup,
                             size_t cpus);

#endif
