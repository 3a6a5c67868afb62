/*
 * Unit tests for turning operands into entries: whole-day ages with clamping, dates read as
 * standard local time, the choice of a file time or a name pattern, and the building of the sorted
 * entry list with its totals and left-out files. The code under test keeps its state in globals,
 * so the fixture resets settings, entries, left_out, entry_count and total_size and sets the zone
 * to UTC before each test. Each test also gets a fresh temporary directory, removed afterwards;
 * file() fills it and build() hands owned strings to build_entries as an argv. Tests that expect
 * the process to exit use the EntriesDeathTest alias.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "entries.h"
#include "failure.h"
#include "options.h"
#include "zone.h"

namespace {

// The zone named, as the process's own, with no day of the one before
// remembered.
void use_zone(const char *zone)
{
    setenv("TZ", zone, 1);
    // tzset makes the C library read TZ again now, so the next conversion uses the new zone.
    tzset();
    forget_local_times();
}

// Seconds since the epoch of a UTC date, independent of the local zone.
time_t utc(int year, int month, int day, int hour = 0)
{
    // Minutes and seconds stay 0 from the value-initialised tm; for example, utc(2020, 7, 1, 13)
    // is 2020-07-01 13:00:00 UTC.
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    return timegm(&tm);
}

class Entries : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // Without this reset, entries and sizes left by an earlier test would add to this test's
        // counts.
        settings = Settings {};
        entries.clear();
        left_out.clear();
        entry_count = 0;
        total_size = 0;
        use_zone("UTC");
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // literal.
        char name[] = "/tmp/agetrim-entries-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        // remove_all deletes the links the tests make without following them into their targets.
        std::filesystem::remove_all(dir);
        use_zone("UTC");
    }
    // Makes a file of the given size whose times are all t; returns its path.
    std::string file(const std::string &name, time_t t, off_t size = 0)
    {
        std::string path = dir + "/" + name;
        // O_TRUNC and then ftruncate give the file exactly the requested length, even when a test
        // makes the same name twice.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
    // Entries point into the operands, which must outlive them.
    std::vector<std::string> operands;
    void build(std::vector<std::string> list)
    {
        operands = std::move(list);
        // The pointers go into operands' own buffers, and no null is appended, because
        // build_entries is given the count.
        std::vector<char *> argv;
        for (auto &o : operands)
            argv.push_back(o.data());
        build_entries(static_cast<int>(argv.size()), argv.data());
    }
};
using EntriesDeathTest = Entries;

TEST(AgeInDays, CountsWholeDaysTowardZero)
{
    const time_t now = 1700000000;
    // Ages round toward zero: 23 hours is day 0, 25 hours is day 1, and 25 hours in the future is
    // -1.
    EXPECT_EQ(age_in_days(now, now - 23 * 3600), 0);
    EXPECT_EQ(age_in_days(now, now - 25 * 3600), 1);
    EXPECT_EQ(age_in_days(now, now + 25 * 3600), -1);
    // 2147483647 whole days is exactly INT32_MAX; one more day must clamp to INT32_MAX instead of
    // wrapping.
    EXPECT_EQ(age_in_days(now, now - 86400L * 2147483647), INT32_MAX);
    // Beyond the range: the nearest end of it, in the age's own direction.
    EXPECT_EQ(age_in_days(now, now - 86400L * 2147483648), INT32_MAX);
    EXPECT_EQ(age_in_days(now, INT64_MIN), INT32_MAX);
    // 2147483649 days ahead gives -2147483649, which is below INT32_MIN, so it clamps to
    // INT32_MIN.
    EXPECT_EQ(age_in_days(now, now + 86400L * 2147483649), INT32_MIN);
}

TEST_F(Entries, DatesAreReadAsStandardTimeAndNormalised)
{
    EXPECT_EQ(date_time("2020-07-01"), utc(2020, 7, 1));
    EXPECT_EQ(date_time("2020-07-01 13"), utc(2020, 7, 1, 13));
    // 5 minutes and 9 seconds make 309 seconds after 13:00.
    EXPECT_EQ(date_time("2020-07-01 13:05:09"), utc(2020, 7, 1, 13) + 309);
    // The T stops the reading after the date, so the time part is ignored and the result is
    // midnight.
    EXPECT_EQ(date_time("2020-07-01T13:00"), utc(2020, 7, 1));
    // Out-of-range fields carry over: 2020 has 29 days in February, so day 30 is March 1, month 13
    // is the next January, and day 0 is the last day of June.
    EXPECT_EQ(date_time("2020-02-30"), utc(2020, 3, 1));
    EXPECT_EQ(date_time("2020-13-01"), utc(2021, 1, 1));
    EXPECT_EQ(date_time("2020-07-00"), utc(2020, 6, 30));
    // The second before the epoch is a valid time, though mktime gives -1.
    EXPECT_EQ(date_time("1969-12-31 23:59:59"), -1);
    // In a zone with daylight saving a summer date is still standard time.
    use_zone("Europe/Athens");
    // Athens standard time is UTC+2, so local midnight is 22:00 UTC the day before, in July as
    // well as in January.
    EXPECT_EQ(date_time("2020-07-01"), utc(2020, 6, 30, 22));
    EXPECT_EQ(date_time("2020-01-01"), utc(2019, 12, 31, 22));
    // 01:59:59 at UTC+2 is 23:59:59 UTC the day before, one second before the epoch.
    EXPECT_EQ(date_time("1970-01-01 01:59:59"), -1);
}

TEST_F(Entries, PlainDatesAreReadAsTheDateFormatReadsThem)
{
    // Each text against sscanf with the date format and mktime, which a
    // fast reading of plain dates must agree with to the second.
    const char *texts[] = {
        "2020-07-01",
        "2020-7-1",
        "2020-07-01 13",
        "2020-07-01 13:05",
        "2020-07-01 13:05:09",
        "2020-07-01T13:05",
        "2020-07-01  13",
        " 2020-07-01",
        "+2020-07-01",
        "2020-07-01 ",
        "2020-07-01 13:05:09:11",
        "0000000002020-07-01",
        "2020-07",
        "2020--07-01",
        "2020-07-01 -3",
        "999999999-1-1",
        "9999999999-1-1",
        "2020-07-01 13:",
        "2020-07-01 13:05:",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        struct tm tm {};
        int year = 0;
        int month = 0;
        // NOLINTNEXTLINE(cert-err34-c)
        const int fields = std::sscanf(text, "%d-%d-%d %d:%d:%d", &year, &month, &tm.tm_mday,
                                       &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
        time_t t = 0;
        const date_error error = read_date(text, &t);
        // ASSERT stops at the first disagreement, because the comparison of times below depends on
        // it.
        ASSERT_EQ(error == date_error::unparsable, fields < 3);
        if (fields < 3)
            continue;
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        // mktime leaves tm_wday alone when it fails, so a -1 that is still there tells a failure
        // apart from a valid time of -1. The value-initialised tm_isdst of 0 asks for standard
        // time.
        tm.tm_wday = -1;
        const time_t want = std::mktime(&tm);
        if (want == -1 && tm.tm_wday == -1)
            EXPECT_EQ(error, date_error::invalid);
        else
            EXPECT_EQ(t, want);
    }
}

TEST_F(EntriesDeathTest, UnreadableDatesExitWithStatusFour)
{
    time_t t = 0;
    EXPECT_EQ(read_date("2020-07", &t), date_error::unparsable);
    EXPECT_EQ(read_date("July 1", &t), date_error::unparsable);
    // Numbers that scan as three fields but give no representable time are invalid, not
    // unparsable.
    EXPECT_EQ(read_date("2147483647-2147483647-1", &t), date_error::invalid);
    EXPECT_EQ(read_date("-2147483648-1-1", &t), date_error::invalid);
    // The anchored regex requires the whole stderr to be this single line.
    EXPECT_EXIT(
        date_time("2020-07"), testing::ExitedWithCode(exit_date),
        "^agetrim: Unable to parse date \\[2020-07\\] as YYYY-MM-DD \\[hh:\\[mm:\\[ss\\]\\]\\]\n$");
    EXPECT_EXIT(date_time("-2147483648-1-1"), testing::ExitedWithCode(exit_date),
                "^agetrim: Invalid time specification: -2147483648-1-1\n$");
}

TEST_F(Entries, TimeSpecSelectsAFileTimeOrAPattern)
{
    struct stat st {};
    st.st_atime = 100;
    st.st_mtime = 200;
    st.st_ctime = 300;
    // The letters a, m and c choose the access, modification and change time from st; any other
    // spec is matched as a pattern against the name.
    EXPECT_EQ(file_time("x", st, "a"), 100);
    EXPECT_EQ(file_time("x", st, "m"), 200);
    EXPECT_EQ(file_time("x", st, "c"), 300);
    EXPECT_EQ(file_time("20200701", st, "%Y%m%d"), utc(2020, 7, 1));
    // Text after the matched part, here .tar, is accepted.
    EXPECT_EQ(file_time("20200701.tar", st, "%Y%m%d"), utc(2020, 7, 1));
    use_zone("Europe/Athens");
    EXPECT_EQ(file_time("20200701", st, "%Y%m%d"), utc(2020, 6, 30, 22));
}

TEST_F(EntriesDeathTest, APatternMustMatchFromTheFirstCharacter)
{
    struct stat st {};
    // The match starts at the first character of the operand, so a leading directory makes it fail
    // and exit with exit_argument.
    EXPECT_EXIT(file_time("dir/20200701", st, "%Y%m%d"), testing::ExitedWithCode(exit_argument),
                "^agetrim: Could not match dir/20200701 against %Y%m%d.\n$");
    EXPECT_EXIT(file_time("x", st, "ab"), testing::ExitedWithCode(exit_argument),
                "^agetrim: Could not match x against ab.\n$");
}

TEST_F(Entries, FilesAreSortedNewestFirstKeepingOperandOrderOnTies)
{
    const time_t now = std::time(nullptr);
    const std::string old_file = file("old", now - 86400L * 36500, 10);
    const std::string new_file = file("new", now - 3600, 20);
    const std::string tie = file("tie", now - 7200, 5);
    ASSERT_EQ(symlink(new_file.c_str(), (dir + "/link").c_str()), 0);
    // The link is stat'ed through to new's time, so it ties with new and stays ahead of it because
    // it was given first. The tie file given twice counts twice.
    build({old_file, tie, dir + "/link", new_file, tie});
    ASSERT_EQ(entry_count, 5);
    const char *order[] = {"/link", "/new", "/tie", "/tie", "/old"};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(entries[i].name, dir + order[i]) << i;
    EXPECT_EQ(entries[0].size, 20); // a link counts with its target's size
    // The total comes to 60: each operand's size is counted once, both tie copies and the link
    // included.
    EXPECT_EQ(total_size, 10 + 5 + 20 + 20 + 5);
    EXPECT_EQ(entries[0].candidate + entries[0].deleted, 0);
}

TEST_F(Entries, DatesAreSortedNewestFirst)
{
    settings.opt_dates = true;
    // With opt_dates the operands are dates and not files, so each one adds no size.
    build({"1920-05-01", "2020-05-01", "2020-05-01 00:00:01", "1999-12-31"});
    const char *order[] = {"2020-05-01 00:00:01", "2020-05-01", "1999-12-31", "1920-05-01"};
    for (int i = 0; i < 4; i++)
        EXPECT_STREQ(entries[i].name, order[i]);
    EXPECT_EQ(total_size, 0);
}

TEST_F(EntriesDeathTest, AFileThatCannotBeExaminedIsLeftOut)
{
    const std::string present = file("present", 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    // The run goes on without it and ends with status 3.
    const auto run = [this](std::vector<std::string> list) {
        const auto given = static_cast<int64_t>(list.size());
        build(std::move(list));
        // Exit code 99 marks wrong bookkeeping, so the expected status proves both the count and
        // the single left-out operand.
        std::exit(entry_count == given - 1 && left_out.size() == 1 ? end_status() : 99);
    };
    EXPECT_EXIT(run({present, dir + "/dangling"}), testing::ExitedWithCode(exit_system),
                failure("stat", dir + "/dangling", ENOENT));
    // stat comes before the pattern.
    settings.time_spec = "%Y";
    // The missing file fails at stat before the %Y pattern is tried, so the message names stat and
    // not a failed match.
    EXPECT_EXIT(run({dir + "/gone"}), testing::ExitedWithCode(exit_system), "stat\\(");
}

TEST_F(Entries, ALinkWrittenWithATrailingSlashIsTheLinkItself)
{
    const time_t now = std::time(nullptr);
    ASSERT_EQ(mkdir((dir + "/target").c_str(), 0755), 0);
    const struct timespec times[2] = {{now - 7200, 0}, {now - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/target").c_str(), times, 0), 0);
    ASSERT_EQ(symlink("target", (dir + "/link").c_str()), 0);
    // With trailing slashes, the test requires the entry's identity to be the link's own lstat
    // result, while its time is the target directory's, two hours back.
    build({dir + "/link//"});
    ASSERT_EQ(entry_count, 1);
    struct stat link {};
    ASSERT_EQ(lstat((dir + "/link").c_str(), &link), 0);
    EXPECT_TRUE(same_object(link, entries[0].id));
    EXPECT_EQ(entries[0].time, now - 7200); // the target's time, as read through the link
}

} // namespace
