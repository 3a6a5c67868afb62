#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "zone.h"

namespace {

// The zone named, as the process's own, with nothing of the one before
// remembered; false where the system has no such zone.
bool use_zone(const std::string &zone)
{
    if (access(("/usr/share/zoneinfo/" + zone).c_str(), R_OK) != 0 && zone != "UTC")
        return false;
    setenv("TZ", zone.c_str(), 1);
    tzset();
    forget_local_times();
    return true;
}

TEST(Zone, LocalTimesAreWhatMktimeMakesOfThem)
{
    // Zones with daylight saving time, changed rules, offsets of odd
    // minutes, daylight saving time of half an hour, starting at midnight,
    // or below standard time (Dublin's winter, Casablanca's Ramadan), on
    // every day of years of old and new rules, at the hours of the switches;
    // and standard times that changed during a day (Caracas, Pyongyang) or
    // skipped one (Apia).
    const std::vector<int> years = {1970, 1996, 2011, 2026, 2037, 2100};
    const struct {
        const char *zone;
        std::vector<int> years;
    } cases[] = {
        {"UTC", years},
        {"Europe/Berlin", years},
        {"America/New_York", years},
        {"America/St_Johns", years},
        {"Asia/Kathmandu", years},
        {"Australia/Lord_Howe", years},
        {"Pacific/Chatham", years},
        {"America/Sao_Paulo", years},
        {"Europe/Dublin", years},
        {"Africa/Casablanca", years},
        {"Europe/Moscow", years},
        {"America/Caracas", {2007, 2016}},
        {"Asia/Pyongyang", {2015, 2018}},
        {"Pacific/Apia", {2011}},
    };
    const int times[][3] = {{0, 0, 0},  {0, 30, 0}, {1, 0, 0},  {1, 59, 59}, {2, 0, 0},
                            {2, 30, 0}, {3, 0, 0},  {12, 0, 0}, {23, 30, 0}, {23, 59, 59}};
    int zones_used = 0;
    for (const auto &c : cases) {
        if (!use_zone(c.zone))
            continue;
        zones_used++;
        for (int year : c.years)
            for (int day = 0; day < 372; day++)
                for (const auto &hms : times) {
                    // Every day of the year, as a day of its month: 31 a
                    // month, of which mktime moves those past a month's end
                    // into the next.
                    struct tm tm {};
                    tm.tm_year = year - 1900;
                    tm.tm_mon = day / 31;
                    tm.tm_mday = 1 + day % 31;
                    tm.tm_hour = hms[0];
                    tm.tm_min = hms[1];
                    tm.tm_sec = hms[2];
                    // mktime fails where no time has these fields as
                    // standard time (Moscow's move to +04 in 2011).
                    struct tm copy = tm;
                    copy.tm_wday = -1;
                    const time_t want = std::mktime(&copy);
                    const bool made = want != -1 || copy.tm_wday != -1;
                    time_t got = 0;
                    ASSERT_EQ(local_time(tm, &got), made) << c.zone << " " << year << " " << day;
                    ASSERT_TRUE(!made || got == want)
                        << c.zone << " " << year << " day " << day << " " << hms[0] << ":" << hms[1]
                        << ":" << hms[2] << ": " << got << " for " << want;
                }
    }
    EXPECT_GT(zones_used, 1) << "no zone files in /usr/share/zoneinfo";
    // Days and times written as dates in range, one after another in a zone,
    // and out of range, which mktime normalises.
    ASSERT_TRUE(use_zone("Europe/Berlin") || use_zone("UTC"));
    for (int month = 0; month < 12; month++)
        for (int day : {1, 28, 31}) {
            struct tm tm {};
            tm.tm_year = 126;
            tm.tm_mon = month;
            tm.tm_mday = day;
            tm.tm_hour = 25 * (day == 31);
            struct tm copy = tm;
            time_t got = 0;
            ASSERT_TRUE(local_time(tm, &got));
            EXPECT_EQ(got, std::mktime(&copy)) << month << " " << day;
        }
    setenv("TZ", "UTC", 1);
    tzset();
    forget_local_times();
}

} // namespace
