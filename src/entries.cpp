// Building the entry list from file or date operands.
#include "entries.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "options.h"

std::vector<entry> entries;
std::vector<entry> left_out;
int64_t entry_count = 0;
size_sum total_size = 0;

int64_t mean_size()
{
    return entry_count > 0 ? static_cast<int64_t>(total_size / entry_count) : 0;
}

int32_t age_in_days(time_t now, time_t t)
{
    const double days = std::difftime(now, t) / 60 / 60 / 24;
    // An age beyond the range is as old, or as new, as an age can be: it
    // must not pass for the newest entry.
    if (days >= 2147483648.0)
        return INT32_MAX;
    if (days <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(days);
}

int32_t oldest_age(time_t now)
{
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        const int32_t age = age_in_days(now, e->time);
        if (age < INT32_MAX)
            return age;
    }
    return 0;
}

bool compare_newest_first(const entry &a, const entry &b)
{
    return a.time > b.time;
}

time_t file_time(const char *operand, const struct stat &st, const char *time_spec)
{
    if (std::strcmp(time_spec, "a") == 0)
        return st.st_atime;
    if (std::strcmp(time_spec, "m") == 0)
        return st.st_mtime;
    if (std::strcmp(time_spec, "c") == 0)
        return st.st_ctime;
    // Every field zero, the daylight-saving flag too: the time is read as
    // standard time, and whatever the pattern leaves out is zero.
    struct tm tm {};
    if (strptime(operand, time_spec, &tm) == nullptr)
        fail_pattern(operand, time_spec);
    return std::mktime(&tm);
}

date_error read_date(const char *operand, time_t *t)
{
    struct tm tm {};
    int year = 0;
    int month = 0;
    // The date format is part of the interface: sscanf reads it, and how
    // many fields it filled is all that is checked.
    // NOLINTNEXTLINE(cert-err34-c)
    if (std::sscanf(operand, "%d-%d-%d %d:%d:%d", &year, &month, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) < 3)
        return date_error::unparsable;
    // Fields out of range are normalised by mktime; only the two offsets
    // below could overflow an int before it sees them.
    if (year < INT_MIN + 1900 || month == INT_MIN)
        return date_error::invalid;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    // mktime returns -1 both on failure and for the last second of 1969;
    // only a failure leaves the day of the week untouched.
    tm.tm_wday = -1;
    *t = std::mktime(&tm);
    if (*t == static_cast<time_t>(-1) && tm.tm_wday == -1)
        return date_error::invalid;
    return date_error::none;
}

time_t date_time(const char *operand)
{
    time_t t = 0;
    switch (read_date(operand, &t)) {
    case date_error::none: break;
    case date_error::unparsable: fail_unparsable_date(operand);
    case date_error::invalid: fail_invalid_date(operand);
    }
    return t;
}

// Makes the entry for a file operand in *e, or says why it cannot be
// examined and answers false. Its time and size are its target's when it
// is a symbolic link, or written with trailing slashes; its identity is that
// of what the name without them holds, the object that removal examines.
static bool file_entry(const char *operand, entry *e)
{
    const auto o = split(operand);
    const bool slashes = o.path.size() < std::strlen(operand);
    struct stat st;
    // stat is named in the message whichever call failed: to a user both
    // read the operand.
    if (lstat(slashes ? o.path.c_str() : operand, &st) != 0) {
        report_call_text("stat", operand, std::strerror(errno));
        return false;
    }
    e->id = identity_of(st);
    // A run that deletes refuses an operand it would never remove before it
    // removes anything.
    if (!dry_run() && !settings.opt_print_schedule)
        if (const int error = removal_refusal(operand, st))
            fail_call_errno("remove", operand, error);
    if ((S_ISLNK(st.st_mode) || slashes) && stat(operand, &st) != 0) {
        report_call_text("stat", operand, std::strerror(errno));
        return false;
    }
    e->time = file_time(operand, st, settings.time_spec);
    e->size = st.st_size;
    e->name = operand;
    return true;
}

void build_entries(int count, char *const operands[])
{
    entries.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        entry e;
        e.name = operands[i];
        if (settings.opt_dates) {
            e.time = date_time(operands[i]);
        } else if (!file_entry(operands[i], &e)) {
            // Left out, as if it had not been given: a link whose target is
            // gone, or an operand that went since the shell expanded a glob,
            // must not stop every night's cleaning.
            left_out.push_back(e);
            continue;
        }
        entries.push_back(e);
        total_size += e.size;
    }
    entry_count = static_cast<int64_t>(entries.size());
    // Entries of equal time keep their operand order, so that a dry run and
    // the real run always decide alike.
    std::stable_sort(entries.begin(), entries.end(), compare_newest_first);
}

void leave_out_ahead(time_t now)
{
    // A few hours ahead is clock skew between the hosts that make entries
    // and the one that prunes them.
    const time_t day = 86400;
    if (now > std::numeric_limits<time_t>::max() - day)
        return;
    size_t ahead = 0;
    while (ahead < entries.size() && entries[ahead].time > now + day) {
        const entry &e = entries[ahead++];
        report_call_text("time", e.name, "Dated more than a day after the clock");
        left_out.push_back(e);
        total_size -= e.size;
    }
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(ahead));
    entry_count = static_cast<int64_t>(entries.size());
}

void link_shared_objects()
{
    std::vector<int64_t> order(entries.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int64_t>(i);
    const auto key = [](int64_t i) { return std::make_pair(entries[i].id.dev, entries[i].id.ino); };
    std::sort(order.begin(), order.end(), [&key](int64_t a, int64_t b) { return key(a) < key(b); });
    // Each run of equal identities becomes a ring.
    for (size_t first = 0, end = 0; first < order.size(); first = end) {
        for (end = first + 1; end < order.size() && key(order[end]) == key(order[first]); end++)
            entries[order[end - 1]].twin = order[end];
        if (end - first > 1)
            entries[order[end - 1]].twin = order[first];
    }
}
