// Building the entry list from file or date operands.
#include "entries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "input.h"
#include "options.h"
#include "zone.h"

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
    return a.time > b.time || (a.time == b.time && a.position < b.position);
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
    time_t t = -1;
    local_time(tm, &t);
    return t;
}

// Reads a date written plainly, digits and separators alone, up to nine
// digits a field: "YYYY-MM-DD", then " hh", ":mm" and ":ss". Answers the
// number of fields, as sscanf would with the date format, or 0 for any
// other text, which sscanf itself then reads. A million dates read this way
// take half the time.
static int read_plain_date(const char *text, int *fields[6])
{
    static const char separators[] = "-- ::";
    int count = 0;
    for (const char *p = text;; p++) {
        int digits = 0;
        int value = 0;
        for (; *p >= '0' && *p <= '9' && digits < 9; p++, digits++)
            value = value * 10 + (*p - '0');
        // A tenth digit could pass an int.
        if (digits == 0 || (*p >= '0' && *p <= '9'))
            return 0;
        *fields[count++] = value;
        if (*p == '\0')
            return count >= 3 ? count : 0;
        if (count == 6 || *p != separators[count - 1])
            return 0;
    }
}

date_error read_date(const char *operand, time_t *t)
{
    struct tm tm {};
    int year = 0;
    int month = 0;
    int *fields[6] = {&year, &month, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec};
    // The date format is part of the interface: sscanf reads it, and how
    // many fields it filled is all that is checked.
    if (read_plain_date(operand, fields) == 0) {
        // NOLINTNEXTLINE(cert-err34-c)
        const int read = std::sscanf(operand, "%d-%d-%d %d:%d:%d", &year, &month, &tm.tm_mday,
                                     &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
        if (read < 3)
            return date_error::unparsable;
    }
    // Fields out of range are normalised by mktime; only the two offsets
    // below could overflow an int before it sees them.
    if (year < INT_MIN + 1900 || month == INT_MIN)
        return date_error::invalid;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    return local_time(tm, t) ? date_error::none : date_error::invalid;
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
            fail_call_errno(remove_call, operand, error);
    if ((S_ISLNK(st.st_mode) || slashes) && stat(operand, &st) != 0) {
        report_call_text("stat", operand, std::strerror(errno));
        return false;
    }
    e->time = file_time(operand, st, settings.time_spec);
    e->size = st.st_size;
    e->name = operand;
    return true;
}

// Ends the run where line number, of length bytes at text, is no date.
static void check_line(const char *text, size_t length, int64_t number)
{
    time_t t = 0;
    // No date holds a NUL: a line with one is shown as far as it.
    const date_error error =
        std::memchr(text, '\0', length) != nullptr ? date_error::unparsable : read_date(text, &t);
    if (error == date_error::unparsable)
        fail_unparsable_date(text, number, length);
    if (error == date_error::invalid)
        fail_invalid_date(text, number, length);
}

// Adds the entry e in operand order.
static void add_entry(entry &e)
{
    // More entries than an int32_t counts cannot fit in memory anyway.
    if (entries.size() >= static_cast<size_t>(INT32_MAX))
        throw std::bad_alloc();
    e.position = static_cast<int32_t>(entries.size());
    entries.push_back(e);
    total_size += e.size;
}

// Adds an entry for each date on standard input, each checked before.
static void add_input_dates(const std::vector<text_block> &blocks)
{
    for (const text_block &b : blocks)
        for (size_t k = 0; k < b.used; k += std::strlen(b.text + k) + 1) {
            entry e;
            e.name = b.text + k;
            read_date(e.name, &e.time);
            add_entry(e);
        }
}

void build_entries(int count, char *const operands[])
{
    // In date mode standard input is read at its first "-", its lines
    // checked as they come, after the operands before that "-" and before
    // those after it, so that the first that is no date ends the run before
    // anything else is read; the list is then allocated once, for every
    // entry. The operands after the "-" are checked as they are added.
    std::vector<text_block> input;
    size_t lines = 0;
    const auto is_input = [](const char *o) { return std::strcmp(o, "-") == 0; };
    char *const *dash =
        settings.opt_dates ? std::find_if(operands, operands + count, is_input) : operands + count;
    if (dash != operands + count) {
        std::for_each(operands, dash, date_time);
        lines = read_lines(&input, check_line);
    }
    entries.reserve(static_cast<size_t>(count) + lines);
    bool added_input = false;
    for (int i = 0; i < count; i++) {
        entry e;
        e.name = operands[i];
        if (settings.opt_dates && is_input(operands[i])) {
            if (!added_input)
                add_input_dates(input);
            added_input = true;
            continue;
        }
        if (settings.opt_dates) {
            e.time = date_time(operands[i]);
        } else if (!file_entry(operands[i], &e)) {
            // Left out, as if it had not been given: a link whose target is
            // gone, or an operand that went since the shell expanded a glob,
            // must not stop every night's cleaning.
            left_out.push_back(e);
            continue;
        }
        add_entry(e);
    }
    entry_count = static_cast<int64_t>(entries.size());
    // Entries of equal time keep their operand order, so that a dry run and
    // the real run always decide alike; sorting by position too does that
    // in place, where a stable sort would take half the list again.
    std::sort(entries.begin(), entries.end(),
              [](const entry &a, const entry &b) { return compare_newest_first(a, b); });
}

// Says how many of count entries, ahead of them, are dated more than a day
// after the clock, and what the clock reads: where it is wrong, a reader
// sees it at once.
static void report_ahead(size_t ahead, size_t count, time_t now)
{
    char reading[64] = "?";
    struct tm tm {};
    if (localtime_r(&now, &tm) != nullptr)
        std::strftime(reading, sizeof reading, "%Y-%m-%d %H:%M", &tm);
    char message[256];
    std::snprintf(message, sizeof message,
                  "%zu of %zu entries %s dated more than a day after the clock, which reads %s",
                  ahead, count, ahead == 1 ? "is" : "are", reading);
    report_message(message);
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
        // A clock that is wrong puts every entry ahead: after the first
        // ones, a line each would make a mail too long to read or deliver.
        if (ahead <= most_named_ahead)
            report_call_text("time", e.name, "Dated more than a day after the clock");
        left_out.push_back(e);
        total_size -= e.size;
    }
    if (ahead > 0)
        report_ahead(ahead, entries.size(), now);
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(ahead));
    entry_count = static_cast<int64_t>(entries.size());
}

// The name under which e's object is removed, among entries that name one
// object: a file with other links goes by its name, its directory's
// identity and its last component; anything else has one name, and the
// key is empty.
static std::string name_key(const entry &e)
{
    const operand o = split(e.name);
    struct stat st;
    struct stat parent;
    if (lstat(o.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_nlink < 2)
        return {};
    if (stat(parent_of(o).c_str(), &parent) != 0)
        return o.path;
    return std::to_string(parent.st_dev) + ":" + std::to_string(parent.st_ino) + "/" + last_of(o);
}

void link_shared_objects()
{
    std::vector<int64_t> order(entries.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int64_t>(i);
    const auto key = [](int64_t i) { return std::make_pair(entries[i].id.dev, entries[i].id.ino); };
    std::sort(order.begin(), order.end(), [&key](int64_t a, int64_t b) { return key(a) < key(b); });
    // Each run of equal identities is split by name, and each name becomes
    // a ring.
    for (size_t first = 0, end = 0; first < order.size(); first = end) {
        for (end = first + 1; end < order.size() && key(order[end]) == key(order[first]); end++) {
        }
        if (end - first < 2)
            continue;
        std::vector<std::pair<std::string, int64_t>> names;
        for (size_t k = first; k < end; k++)
            names.emplace_back(name_key(entries[order[k]]), order[k]);
        std::sort(names.begin(), names.end());
        for (size_t a = 0, b = 0; a < names.size(); a = b) {
            for (b = a + 1; b < names.size() && names[b].first == names[a].first; b++)
                entries[names[b - 1].second].twin = names[b].second;
            if (b - a > 1)
                entries[names[b - 1].second].twin = names[a].second;
        }
    }
}
