// The way to an operand: its path split, the names that are never removed,
// and the directory that holds it opened one safe step at a time. It knows
// paths and owners, never entries or removal, and reports nothing itself:
// it answers with an error number or a refusal, and its caller reports.
#ifndef AGETRIM_RESOLVE_H
#define AGETRIM_RESOLVE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

// The object found at an operand's own name (as lstat sees it: a link, not
// its target), so that whoever removes it can tell when another has taken
// its place.
struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The identity of the object that st describes.
identity identity_of(const struct stat &st);
// True when st describes the object id names.
bool same_object(const struct stat &st, const identity &id);

// An operand split for removal: its path without trailing slashes, and
// where its last component starts.
struct operand {
    std::string path;
    size_t base = 0;
};

// Splits path into its directory part and its last component.
operand split(const char *path);
// The directory that holds the operand: its directory part, or "." when
// it has none.
std::string parent_of(const operand &o);
// The operand's last component, the name removed from its parent.
const char *last_of(const operand &o);
// The error that refuses an operand by its name, or 0. They are the answers
// rmdir gives: EBUSY for the root directory, EINVAL for a path that ends in
// "." or "..".
int refusal(const operand &o);
// True when st is the root directory.
bool is_root(const struct stat &st);
// The error for a path that is never removed, or 0: the root directory, or
// one whose last component is "." or "..". examined is what lstat says of
// path: a link to the root directory is only a link.
int removal_refusal(const char *path, const struct stat &examined);

// The directory that holds an operand, as open_parent found it.
struct parent_dir {
    int fd = -1;         // open for lookups, or -1
    int error = 0;       // why it could not be opened
    bool unsafe = false; // a step of the way could have been redirected by another user
};

// Opens the directory that holds o, one component at a time from "/" or the
// working directory, or returns the one still open for the operand before;
// the descriptor stays open for the next operand and is not to be closed.
parent_dir open_parent(const operand &o);

#endif
