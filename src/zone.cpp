// Local times. A day whose standard time runs evenly through it (mktime
// answers 86399 seconds more at 23:59:59 than at 00:00:00 of a day asked
// for as standard time) is converted by adding the time of day to its
// start; any other day, and a time with a field out of its range, goes to
// mktime itself.
#include "zone.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace {

// A day converted: its number since 1970-01-01 and its start.
struct day_start {
    int64_t day = INT64_MIN; // none yet
    time_t start = 0;
    bool even = false; // the day runs evenly from its start
};

// The days converted, by their number; another day of the same slot takes
// its place. 16,384 slots hold 44 years of days.
constexpr size_t day_slots = 16384;
day_start days[day_slots];

// Names the zone that the C library reads where TZ is unset, so that it is
// read once: without TZ, glibc examines /etc/localtime again at every
// conversion.
void read_zone_once()
{
    static bool read = false;
    if (read)
        return;
    read = true;
    if (std::getenv("TZ") == nullptr && access("/etc/localtime", F_OK) == 0)
        setenv("TZ", ":/etc/localtime", 1);
    tzset();
}

// The number of the day y-m-d (m from 1, d from 1) since 1970-01-01, in
// the proleptic Gregorian calendar.
int64_t day_number(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int days_in_month(int64_t y, int m)
{
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : lengths[m - 1];
}

// mktime of tm at the given time of day, into *t; false where it fails.
bool converted(struct tm tm, int hour, int minute, int second, time_t *t)
{
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // mktime answers -1 both for a failure and for the last second of 1969;
    // only a failure leaves the day of the week untouched.
    tm.tm_wday = -1;
    *t = std::mktime(&tm);
    return *t != static_cast<time_t>(-1) || tm.tm_wday != -1;
}

} // namespace

bool local_time(const struct tm &tm, time_t *t)
{
    read_zone_once();
    const int64_t year = int64_t {tm.tm_year} + 1900;
    const bool in_range = tm.tm_isdst == 0 && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 &&
                          tm.tm_mday <= days_in_month(year, tm.tm_mon + 1) && tm.tm_hour >= 0 &&
                          tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 &&
                          tm.tm_sec < 60;
    if (!in_range)
        return converted(tm, tm.tm_hour, tm.tm_min, tm.tm_sec, t);
    const int64_t day = day_number(year, tm.tm_mon + 1, tm.tm_mday);
    day_start &d = days[static_cast<uint64_t>(day) % day_slots];
    if (d.day != day) {
        time_t end = 0;
        d.day = day;
        d.even = converted(tm, 0, 0, 0, &d.start) && converted(tm, 23, 59, 59, &end) &&
                 end - d.start == 86399;
    }
    if (!d.even)
        return converted(tm, tm.tm_hour, tm.tm_min, tm.tm_sec, t);
    *t = d.start + time_t {tm.tm_hour} * 3600 + time_t {tm.tm_min} * 60 + tm.tm_sec;
    return true;
}

void forget_local_times()
{
    std::fill(std::begin(days), std::end(days), day_start {});
}
