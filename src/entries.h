// The entry list: one entry per operand, sorted newest first.
#ifndef AGETRIM_ENTRIES_H
#define AGETRIM_ENTRIES_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "resolve.h"

struct entry {
    // The operand as given, the path removed and the text printed. It points
    // into the command line, which lives as long as the process, so the text
    // is never copied.
    const char *name = nullptr;
    int64_t size = 0; // the operand's own size; 0 for a date
    time_t time = 0;  // the point in time that the entry's age is measured from
    // The object found at the operand's own name (a link, not its target),
    // so that removal can tell when another has taken its place.
    identity id;
    // The next entry, in a ring, that names the same object under the same
    // name (the same path twice, written alike or not): the object goes only
    // when all of them go, and once; -1 when none does. Hard links of a file
    // are names of their own.
    int64_t twin = -1;
    // Its place among the operands, which orders entries of equal time. A
    // million dates from standard input must take less memory than sort
    // takes for them, so the fields are as narrow as they can be.
    int32_t position = 0;
    uint8_t candidate = 0; // marked by matching: surplus to the schedule
    uint8_t deleted = 0;   // marked by a dry-run deletion, or once a real one removed it
};

// A sum of entry sizes. Sparse files can claim sizes whose sum passes 2^63,
// and the size policy must decide as if the sum were exact: 128 bits hold
// the sizes of any number of operands that a command line can carry.
__extension__ typedef __int128 size_sum;

extern std::vector<entry> entries;
// Operands left out of the run, as if they had not been given: those that
// cannot be examined, in operand order, then those dated more than a day
// after the clock, newest first. Nothing deletes them, and -N lists them as
// staying.
extern std::vector<entry> left_out;
extern int64_t entry_count;
extern size_sum total_size;

// The mean size of the entries, 0 without any. The sizes are at most
// 2^63 - 1 bytes each, so their mean fits 64 bits.
int64_t mean_size();
// The age of t at now in whole days, truncated toward zero; an age outside
// the 32-bit range counts as the nearest end of it (the largest int for the
// past, the smallest for the future).
int32_t age_in_days(time_t now, time_t t);
// The age that sizes the schedule: that of the oldest entry younger than the
// largest int, or 0 when there is none. An entry that old lies beyond every
// schedule and is a delete candidate whatever the schedule, so it must not
// make the schedule billions of days long.
int32_t oldest_age(time_t now);
// The sort order: a comes before b when a is newer, or as new and given
// first.
bool compare_newest_first(const entry &a, const entry &b);
// The time of a file operand chosen by time_spec: a, m, c or a strptime
// pattern applied to the operand text. Fails when the pattern does not match.
time_t file_time(const char *operand, const struct stat &st, const char *time_spec);
// Why a date operand could not be read.
enum class date_error {
    none,       // it was read
    unparsable, // fewer than a year, a month and a day
    invalid,    // mktime cannot represent it
};
// Reads a date operand "YYYY-MM-DD [hh:[mm:[ss]]]" in the local zone as
// standard time into t, and says whether it could.
date_error read_date(const char *operand, time_t *t);
// The same, ending the run with exit_date when the date cannot be read.
time_t date_time(const char *operand);
// Makes one entry per operand (files, or dates with -d) and sorts them; a
// file that cannot be examined is named on standard error and left out. In
// date mode a lone "-" stands for the dates on standard input, one a line.
void build_entries(int count, char *const operands[]);
// At most this many entries dated ahead are named, each on a line.
constexpr size_t most_named_ahead = 10;
// Leaves out the entries dated more than a day after now, the first ones
// named on standard error, and then says how many they are and what the
// clock reads: a clock that far behind (a dead battery, a virtual machine
// restored from an old snapshot) would put every entry it is behind into
// the first interval, and one entry dated into the future must not stop
// every run until that date.
void leave_out_ahead(time_t now);
// Links the entries that name one object under one name into rings
// (twin); file operands only.
void link_shared_objects();

#endif
