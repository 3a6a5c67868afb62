// Pruning decisions: matching, prune_entry, the schedule-only and limit
// policies, the free-space probe, the age phase and the dry-run report.
#include "prune.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "filesystem.h"
#include "options.h"
#include "remove.h"
#include "schedule.h"

time_t now = 0;

// Whether anything was removed since the free space was last measured: set
// by prune_entry, read and cleared by enough_size_free, the probe of the
// free-space policy, which settles the file system only after a removal.
static bool removed_since_probe = false;

int64_t lowest_index()
{
    return settings.opt_keep_youngest ? 1 : 0;
}

void match_entries(time_t at, FILE *trace)
{
    const int64_t lowest = lowest_index();
    int64_t i = entry_count - 1;
    int64_t j = schedule_len - 1;
    // The run of the schedule that holds bound j: matching moves to younger
    // intervals only, a bound at a time, or, untraced, to one it looks up.
    size_t run = schedule.runs.empty() ? 0 : schedule.runs.size() - 1;
    while (i >= lowest) {
        entry &e = entries[i];
        const int32_t age = age_in_days(at, e.time);
        // Untraced, the intervals newer than the entry are passed in one
        // step: one entry dated far back must not cost a step per day.
        if (trace == nullptr && j > 0 && bound_near(schedule, j - 1, run) > age) {
            j = bounds_up_to(schedule, age);
            run = run_of(schedule, j);
        }
        const int32_t bound = j >= 0 ? bound_near(schedule, j, run) : 0;
        if (trace != nullptr)
            std::fprintf(trace, "File %3d %s aged %5lld; schedule %3d %5d: ", static_cast<int>(i),
                         e.name, static_cast<long long>(age) + 1, static_cast<int>(j), bound);
        const char *outcome;
        bool younger = false;
        if (j < 0 || bound <= age) {
            e.candidate = 1;
            i--;
            outcome = "delete candidate";
        } else if (j == 0 || bound_near(schedule, j - 1, run) <= age) {
            i--;
            younger = true;
            outcome = "within interval";
        } else {
            younger = true;
            outcome = "newer than interval";
        }
        if (younger && --j >= 0 && j < schedule.runs[run].index)
            run--;
        if (trace != nullptr) {
            std::fputs(outcome, trace);
            std::fputc('\n', trace);
        }
    }
}

void match_schedule(time_t clock)
{
    now = clock;
    match_entries(now, settings.verbose >= 2 ? stdout : nullptr);
}

// Whether every other entry that names e's object under the same name is
// to go too: an object goes only then, and once.
static bool all_names_go(const entry &e)
{
    for (int64_t j = e.twin; j >= 0 && &entries[j] != &e; j = entries[j].twin)
        if (!entries[j].deleted)
            return false;
    return true;
}

// Sets the deleted mark of e and of every entry that names its object under
// the same name.
static void mark_names(entry &e, uint8_t deleted)
{
    e.deleted = deleted;
    for (int64_t j = e.twin; j >= 0 && &entries[j] != &e; j = entries[j].twin)
        entries[j].deleted = deleted;
}

// Writes a "Deleted" line for e and for every entry that names its object
// under the same name, in the order of the list: the ring runs that way from
// its first entry.
static void log_names(const entry &e)
{
    int64_t first = &e - entries.data();
    for (int64_t j = e.twin; j >= 0 && &entries[j] != &e; j = entries[j].twin)
        first = std::min(first, j);
    int64_t j = first;
    do {
        if (std::printf("Deleted %s\n", entries[j].name) < 0)
            note_output_error(errno);
        j = entries[j].twin;
    } while (j >= 0 && j != first);
    if (std::fflush(stdout) != 0)
        note_output_error(errno);
}

void prune_entry(entry &e)
{
    // Gone, or to go, already under another operand of the same name.
    if (e.deleted)
        return;
    e.deleted = 1;
    if (!all_names_go(e) || dry_run())
        return;
    removal r;
    r.path = e.name;
    r.examined = e.id;
    // The lines are out before the next removal starts, so that a run that
    // is stopped has logged every deletion that happened. A log that cannot
    // be written must not stop the deletions that free space.
    if (settings.verbose >= 1)
        r.removed = [&e] { log_names(e); };
    // A directory that stays gets back the time it had, where that time is
    // the one it is judged by and one that its removal changes.
    const char *spec = settings.time_spec;
    if ((spec[0] == 'a' || spec[0] == 'm') && spec[1] == '\0')
        r.time_kind = spec[0];
    const removal_failure failure = remove_tree(r);
    removed_since_probe = true;
    if (failure.call == nullptr)
        return;
    // The entry stays, as much of it as could not be removed, under all its
    // names; the others are still cleaned. An empty path is the entry's.
    mark_names(e, 0);
    report_call_text(failure.call, failure.path.empty() ? e.name : failure.path.c_str(),
                     failure.text != nullptr ? failure.text : std::strerror(failure.error));
}

// Unmarks the entries marked to go whose object another operand, under the
// same name, keeps: nothing removed them, and they stay.
static void keep_names_that_stay()
{
    for (entry &e : entries)
        if (e.deleted && !all_names_go(e))
            mark_names(e, 0);
}

void prune_candidates()
{
    for (int64_t i = entry_count - 1; i >= lowest_index(); i--)
        if (entries[i].candidate)
            prune_entry(entries[i]);
}

// The two phases of every limit policy, each from the oldest entry to the
// lowest index: delete candidates while the limit is exceeded (every one of
// them with -F); then, unless -K, delete the entries that the schedule keeps
// while it still is. exceeded(e) tests the limit as e is examined; deleted(e)
// accounts for e's deletion.
template <typename Exceeded, typename Deleted>
static void prune_to_limit(Exceeded exceeded, Deleted deleted)
{
    const int64_t lowest = lowest_index();
    for (int64_t i = entry_count - 1; i >= lowest; i--) {
        if (!settings.opt_force && !exceeded(entries[i]))
            break;
        if (entries[i].candidate) {
            prune_entry(entries[i]);
            deleted(entries[i]);
        }
    }
    if (settings.opt_keep)
        return;
    for (int64_t i = entry_count - 1; i >= lowest; i--) {
        if (entries[i].candidate)
            continue;
        if (!exceeded(entries[i]))
            break;
        prune_entry(entries[i]);
        deleted(entries[i]);
    }
}

void prune_to_size()
{
    prune_to_limit([](const entry &) { return total_size > settings.keep_size; },
                   [](const entry &e) { total_size -= e.size; });
}

void prune_to_count()
{
    int64_t remaining = entry_count;
    prune_to_limit([&remaining](const entry &) { return remaining > settings.keep_count; },
                   [&remaining](const entry &) { remaining--; });
}

// The bytes that a file system holds in all, as far as 64 bits count.
static int64_t file_system_size(const struct statvfs &vfs)
{
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_blocks), unit, &bytes) ||
        bytes > static_cast<uint64_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(bytes);
}

// Refuses, before anything goes, a -S value that no deletion can reach: at
// least the size of a file system that holds an entry (1g typed for 1m
// would delete every entry it may). One entry of each device is measured;
// one that cannot be is left to the probe, which says why.
static void refuse_unreachable_free_space()
{
    std::vector<dev_t> measured;
    for (int64_t i = entry_count - 1; i >= lowest_index(); i--) {
        const entry &e = entries[i];
        if (std::find(measured.begin(), measured.end(), e.id.dev) != measured.end())
            continue;
        measured.push_back(e.id.dev);
        struct statvfs vfs;
        if (statvfs(e.name, &vfs) != 0 || settings.size_free < file_system_size(vfs))
            continue;
        char message[512];
        std::snprintf(message, sizeof message,
                      "Cannot free %lld bytes on the file system of %s, which holds %lld",
                      static_cast<long long>(settings.size_free), e.name,
                      static_cast<long long>(file_system_size(vfs)));
        fail_argument(message);
    }
}

// Lets the file system of e show what the removals since the last probe
// freed (see settle), and names each deleted subvolume whose drop it was
// given up on: its space is not counted yet.
static void settle_after_removals(const entry &e, FILE *diagnostics)
{
    if (!removed_since_probe)
        return;
    removed_since_probe = false;
    for (const std::string &path : settle(e.name))
        std::fprintf(diagnostics,
                     "%s: the space of subvolume %s was not seen freed in 60 seconds\n",
                     settings.progname, path.c_str());
}

// Says so when less than -S asks for is free once a run has deleted all
// that it may; e is the last entry it examined or deleted.
static void report_shortfall(const entry &e)
{
    settle_after_removals(e, stderr);
    struct statvfs vfs;
    if (!statvfs_near(e.name, &vfs) || free_space(vfs) > settings.size_free)
        return;
    char message[512];
    std::snprintf(message, sizeof message,
                  "Only %lld bytes free on the file system of %s; -S asked for more than %lld",
                  static_cast<long long>(free_space(vfs)), e.name,
                  static_cast<long long>(settings.size_free));
    report_message(message);
}

void prune_to_free_space(FILE *diagnostics)
{
    refuse_unreachable_free_space();
    const entry *last = nullptr;
    bool enough = false;
    bool marked = false;
    prune_to_limit(
        [diagnostics, &last, &enough](const entry &e) {
            last = &e;
            enough = enough_size_free(e, diagnostics);
            return !enough;
        },
        [&last, &marked](const entry &e) {
            last = &e;
            marked = true;
        });
    // A run that examined no entry (-Y over one, -F -K over entries that
    // the schedule keeps) measures once now. A dry run frees nothing, so it
    // can tell a goal missed only where it would delete nothing.
    if (enough || entry_count == 0 || (dry_run() && marked))
        return;
    report_shortfall(last != nullptr ? *last : entries[entry_count - 1]);
}

void apply_limit_policy(FILE *diagnostics)
{
    if (settings.opt_size)
        prune_to_size();
    else if (settings.opt_count)
        prune_to_count();
    else if (settings.opt_size_free)
        prune_to_free_space(diagnostics);
    else
        prune_candidates();
    if (settings.opt_age)
        prune_by_age(diagnostics);
    keep_names_that_stay();
}

int64_t free_space(const struct statvfs &vfs)
{
    // f_bavail counts fragments of f_frsize bytes; f_bsize is only the
    // preferred I/O size and, where larger, would overstate what is free.
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // FreeBSD copies a signed count of free blocks into the unsigned
    // f_bavail: below zero, once root has written into the reserve, it
    // arrives as almost 2^64. More available than there are blocks means
    // none at all.
    if (vfs.f_bavail > vfs.f_blocks)
        return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail), unit, &bytes) ||
        bytes > static_cast<uint64_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(bytes);
}

bool enough_size_free(const entry &e, FILE *diagnostics)
{
    assert(settings.opt_size_free);
    // File systems that free space late (btrfs, xfs, ZFS, UFS with soft
    // updates) would otherwise show too little free, and every entry that
    // nothing protects would go.
    settle_after_removals(e, diagnostics);
    struct statvfs vfs;
    if (statvfs(e.name, &vfs) != 0)
        fail_call("statsvfs", e.name);
    const bool enough = free_space(vfs) > settings.size_free;
    std::fprintf(diagnostics, "%s %d %d\n", e.name, e.candidate, enough ? 1 : 0);
    return enough;
}

void prune_by_age(FILE *diagnostics)
{
    // The age in seconds was checked to fit when it was read. With a clock
    // before 1970 the limit could still pass the earliest time there is:
    // it stays there rather than wrap to a time in the future.
    int64_t limit = 0;
    if (__builtin_sub_overflow(static_cast<int64_t>(now), settings.age_days * 86400, &limit))
        limit = INT64_MIN;
    for (int64_t i = entry_count - 1; i >= lowest_index(); i--) {
        entry &e = entries[i];
        std::fprintf(diagnostics, "name[%s]=%d days=%ld now=%ld limit=%ld\n", e.name,
                     static_cast<int32_t>(e.time), static_cast<long>(settings.age_days),
                     static_cast<long>(now), static_cast<long>(limit));
        if (!e.candidate && e.time < limit)
            prune_entry(e);
    }
}

void report(FILE *out)
{
    // What was left out stays.
    if (settings.opt_print_retained)
        for (const entry &e : left_out) {
            std::fputs(e.name, out);
            std::fputc('\n', out);
        }
    for (const entry &e : entries)
        if (settings.opt_print_deleted ? e.deleted : !e.deleted) {
            std::fputs(e.name, out);
            std::fputc('\n', out);
        }
}
