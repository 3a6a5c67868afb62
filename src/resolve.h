// The way to an operand: its path split, the names that are never removed,
// and the directory that holds it opened one safe step at a time. It knows
// paths and owners, never entries or removal, and reports nothing itself:
// it answers with an error number or a refusal, and its caller reports.
#ifndef AGETRIM_RESOLVE_H
#define AGETRIM_RESOLVE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

// The call that messages name for an object that cannot be removed, and for
// an operand that is refused.
extern const char remove_call[];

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

// What keeps an operand's way from being taken.
enum class way_stop {
    none,
    refused,     // its name is one that is never removed (error: refusal's)
    unsafe,      // a step of the way could have been redirected by another user
    unreachable, // the directory that holds it cannot be opened (error: why)
};

// An operand's way, resolved once for its removal.
struct operand_way {
    operand o;
    int parent_fd = -1; // the directory that holds it, open for lookups; not to be closed
    way_stop stop = way_stop::none;
    int error = 0;
};

// Splits path, refuses it by its name, and opens the directory that holds
// it one component at a time from "/" or the working directory, or takes
// the one still open for the operand before; the descriptor stays open for
// the next operand.
operand_way resolve_operand(const char *path);

#endif
