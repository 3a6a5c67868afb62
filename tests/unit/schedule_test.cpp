/*
 * Tests the uniform, Fibonacci, exponential and Gaussian schedule generators. Each returns a
 * day_bounds that is read back through bound_at over its length. The checks cover small exact
 * lists, ages and bases at or beyond the int32 range, NaN and infinite bases, and far ages stored
 * as few runs. An element-by-element model cross-checks the exponential generator. The last tests
 * set up Settings for gaussian_target and generate_schedule, which fills the global schedule and
 * schedule_len that print_schedule writes out one element per line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "schedule.h"

namespace {

using Elements = std::vector<int32_t>;

// Every bound of a schedule, one element each.
Elements elements(const day_bounds &b)
{
    // Expands every run into a flat vector, so it suits only modest schedules; a far uniform
    // schedule holds INT32_MAX + 1 bounds.
    Elements e;
    for (int64_t j = 0; j < b.length; j++)
        e.push_back(bound_at(b, j));
    return e;
}

// An empty or one-element vector counts as ascending.
bool strictly_ascending(const Elements &e)
{
    for (size_t i = 1; i < e.size(); i++)
        if (e[i] <= e[i - 1])
            return false;
    return true;
}

// Each growing schedule ends with the first bound above the oldest age: uniform 3 stops at 4,
// Fibonacci 10 at 13. Bases that do not grow, or whose powers overflow or are NaN, fall back to
// steps of one, as in 0.5, 2^32 and NaN giving 1, 2, 3, 4.
TEST(Schedule, GrowingSchedulesReachPastTheOldestAge)
{
    const struct {
        Elements got, want;
    } cases[] = {
        {elements(uniform_schedule(3)), {0, 1, 2, 3, 4}},
        {elements(uniform_schedule(0)), {0, 1}},
        {elements(uniform_schedule(-1)), {0}},
        {elements(uniform_schedule(INT32_MIN)), {0}},
        {elements(fibonacci_schedule(10)), {1, 1, 2, 3, 5, 8, 13}},
        {elements(fibonacci_schedule(1)), {1, 1, 2}},
        {elements(fibonacci_schedule(0)), {1, 1}},
        {elements(exponential_schedule(2, 10)), {1, 2, 4, 8, 16}},
        {elements(exponential_schedule(2, 1)), {1, 2}},
        {elements(exponential_schedule(1.5, 5)), {1, 2, 3, 4, 5, 7}},
        {elements(exponential_schedule(3, 0)), {1}},
        {elements(exponential_schedule(0.5, 3)), {1, 2, 3, 4}},
        {elements(exponential_schedule(4294967296.0, 3)), {1, 2, 3, 4}},
        {elements(exponential_schedule(std::nan(""), 3)), {1, 2, 3, 4}},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Schedule, GrowingSchedulesStopBeforeTheIntRangeEnds)
{
    // The next Fibonacci number, 2971215073, exceeds INT32_MAX. Counting the repeated 1, that
    // makes 46 elements.
    const Elements f = elements(fibonacci_schedule(INT32_MAX));
    EXPECT_EQ(f.back(), 1836311903); // the largest Fibonacci number that fits
    EXPECT_EQ(f.size(), 46U);
    // 46341 squared no longer fits, so the next element is one more.
    EXPECT_EQ(elements(exponential_schedule(46341, 46341)), (Elements {1, 46341, 46342}));
    // Bounds run from 0 to the age plus one, so the last is 2^20 + 1.
    EXPECT_EQ(elements(uniform_schedule(1 << 20)).back(), (1 << 20) + 1);
}

// The exponential schedule made element by element, as a model.
Elements exponential_model(double base, int32_t oldest_age)
{
    // Each element is the larger of the previous one plus one and base^i truncated. Powers outside
    // the int32 range, or NaN (whose comparisons fail), become INT32_MIN so the step of one wins.
    // The model stops after the first element above oldest_age, or at INT32_MAX. For base 1.5 and
    // age 5 the powers 1.5, 2.25, 3.375, 5.06 and 7.59 give 2, 3, 4, 5 and 7.
    Elements out {1};
    for (int64_t i = 1; oldest_age > 0 && out.back() < INT32_MAX; i++) {
        const double p = std::pow(base, static_cast<double>(i));
        const int32_t power =
            (p > -2147483649.0 && p < 2147483648.0) ? static_cast<int32_t>(p) : INT32_MIN;
        out.push_back(std::max(out.back() + 1, power));
        if (out.back() > oldest_age)
            break;
    }
    return out;
}

TEST(Schedule, RunsHoldEveryElementAndStaySmallForAnyAge)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (double base :
         {0.5, 1.0, 1.00001, 1.001, 1.5, 2.0, 3.7, 46341.0, -3.0, -0.5, inf, std::nan("")})
        for (int32_t age : {0, 7, 1000, 100000})
            EXPECT_EQ(elements(exponential_schedule(base, age)), exponential_model(base, age))
                << base << " " << age;
    // An entry dated as far back as an age can be: a few runs, not billions
    // of elements.
    const int32_t far = INT32_MAX - 1;
    const day_bounds u = uniform_schedule(far);
    EXPECT_EQ(u.runs.size(), 1U);
    // far is INT32_MAX - 1, so the bounds 0 through INT32_MAX number INT32_MAX + 1.
    EXPECT_EQ(u.length, int64_t {INT32_MAX} + 1);
    EXPECT_EQ(bound_at(u, u.length - 1), INT32_MAX);
    EXPECT_LE(exponential_schedule(2, far).runs.size(), 32U);
    const day_bounds e = exponential_schedule(1.00001, far);
    EXPECT_LT(e.runs.size(), 1U << 20);
    EXPECT_EQ(bound_at(e, e.length - 1), INT32_MAX);
    // The last bound, INT32_MAX, is the only one above far, so all the other bounds are expected.
    EXPECT_EQ(bounds_up_to(e, far), e.length - 1);
}

TEST(Schedule, GaussianIntervalsCloseByEveryRule)
{
    const struct {
        double sd;
        int32_t target;
        Elements want;
    } cases[] = {
        {10, 3, {1, 5, 10}},
        {30, 5, {1, 8, 16, 25, 37}},
        {10, 1, {1}},
        {1, 2, {1, 2}},
        // Closed by the width rule at 11 and 111, the last one at 223 wide.
        {1, 5, {1, 2, 3, 14, 125}},
        {180, 4, {1, 12, 64, 122}},
        {10, 0, {}},
        {10, -3, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(elements(gaussian_schedule(c.sd, c.target)), c.want) << c.sd << " " << c.target;
    // Past 365000 days the intervals close at once, each as wide as the last.
    const Elements e = elements(gaussian_schedule(1, 10));
    ASSERT_EQ(e.size(), 10U);
    EXPECT_LE(e[7] - 1, 365000);
    EXPECT_GT(e[8] - 1, 365000);
    EXPECT_EQ(e[9] - e[8], e[8] - e[7]);
}

TEST(Schedule, GaussianStopsBeforeTheIntRangeEnds)
{
    const Elements e = elements(gaussian_schedule(1, INT32_MAX));
    EXPECT_TRUE(strictly_ascending(e));
    EXPECT_GT(e.size(), 1000U);
    // The next interval, [hi, hi + width), would have passed the int range.
    const int64_t width = e.back() - e[e.size() - 2];
    EXPECT_GT(e.back() - 1 + 2 * width, int64_t {INT32_MAX});
}

// gaussian_target takes the Settings, an entry count and a size argument.
TEST(Schedule, GaussianTargetFollowsTheLimitOption)
{
    Settings s;
    s.opt_gaussian = true;
    s.opt_age = true;
    s.std_dev = 10;
    s.age_days = 30;
    EXPECT_EQ(gaussian_target(s, 3, 0), 12);
    s.std_dev = 180;
    s.age_days = 365;
    EXPECT_EQ(gaussian_target(s, 3, 0), 215);
    s.std_dev = 1e300; // so flat that no day has any mass
    // With no mass on any day, the target falls back to age_days.
    EXPECT_EQ(gaussian_target(s, 3, 0), 365);

    s = Settings {};
    s.opt_count = true;
    s.keep_count = 10;
    // The count target is the larger of the entry count and keep_count, and a keep_count past the
    // int range is clamped to INT32_MAX.
    EXPECT_EQ(gaussian_target(s, 25, 0), 25);
    EXPECT_EQ(gaussian_target(s, 4, 0), 10);
    s.keep_count = INT64_MAX;
    EXPECT_EQ(gaussian_target(s, 4, 0), INT32_MAX);
    EXPECT_EQ(gaussian_target(Settings {}, 0, 0), 0);

    s = Settings {};
    s.opt_size = true;
    s.keep_size = 10 * 1024;
    // 10 * 1024 over 1024 gives 10. Against 2^20, a limit of 1024 gives 0 intervals.
    EXPECT_EQ(gaussian_target(s, 3, 1024), 10);
    EXPECT_EQ(gaussian_target(s, 3, 0), 3); // empty entries: one interval each
    s.keep_size = 1024;
    EXPECT_EQ(gaussian_target(s, 2, 1 << 20), 0);
    s.keep_size = INT64_MAX;
    EXPECT_EQ(gaussian_target(s, 1, 1), INT32_MAX);
}

TEST(Schedule, GenerateChoosesTheGeneratorAndPrintsEveryElement)
{
    // The Gaussian target comes from the entries: 10k over entries of 1k on
    // average is 10.
    Settings s;
    s.opt_size = true;
    s.keep_size = 10 * 1024;
    s.opt_gaussian = true;
    s.std_dev = 30;
    // With keep_size 10k and 1024 as the size argument, the Gaussian target is 10, so the schedule
    // is gaussian_schedule(30, 10).
    generate_schedule(s, 3, 1024, 0);
    ASSERT_EQ(elements(schedule), elements(gaussian_schedule(30, 10)));
    ASSERT_EQ(schedule_len, 10);
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The output goes to a temporary file, which is rewound and read back one byte at a time.
    print_schedule(out);
    std::rewind(out);
    std::string printed;
    for (int c; (c = std::fgetc(out)) != EOF;)
        printed += static_cast<char>(c);
    std::fclose(out);
    std::string want;
    for (int32_t element : elements(schedule))
        want += std::to_string(element) + "\n";
    EXPECT_EQ(printed, want);
    s.opt_gaussian = false;
    s.opt_fibonacci = true;
    generate_schedule(s, 3, 1024, 40);
    EXPECT_EQ(elements(schedule), elements(fibonacci_schedule(40)));
    // Fibonacci 40 is 1, 1, 2, 3, 5, 8, 13, 21, 34, 55: ten elements, the last being the first
    // above 40.
    EXPECT_EQ(schedule_len, 10);
}

} // namespace
