// Retention schedules: ascending day bounds that matching reads as intervals.
#ifndef AGETRIM_SCHEDULE_H
#define AGETRIM_SCHEDULE_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "options.h"

// A stretch of consecutive bounds, each one more than the one before.
struct schedule_run {
    int32_t first;  // its first bound
    uint32_t index; // the index of that bound in the schedule
};

// A schedule's bounds in ascending order, kept as runs, so that a schedule
// a billion days long, such as one entry dated far back makes, takes one
// run rather than a billion elements.
struct day_bounds {
    std::vector<schedule_run> runs;
    int64_t length = 0; // the number of bounds
};

extern day_bounds schedule;
extern int64_t schedule_len;

// Adds bound after the last bound of b.
void add_bound(day_bounds &b, int32_t bound);
// Adds the bounds first, first + 1, ..., last after the last bound of b.
void add_bounds(day_bounds &b, int32_t first, int32_t last);
// The index of the run of b that holds bound j.
size_t run_of(const day_bounds &b, int64_t j);
// Bound j of b, for j from 0 to b.length - 1.
int32_t bound_at(const day_bounds &b, int64_t j);
// Bound j of b where run k holds bound j or j + 1: as matching reads them,
// from the last toward the first, without a search.
inline int32_t bound_near(const day_bounds &b, int64_t j, size_t k)
{
    const schedule_run &r = b.runs[j >= b.runs[k].index ? k : k - 1];
    return static_cast<int32_t>(r.first + (j - r.index));
}
// How many bounds of b are at most age.
int64_t bounds_up_to(const day_bounds &b, int32_t age);

// One interval per day: 0, 1, ..., oldest_age + 1 (just 0 for a negative age).
day_bounds uniform_schedule(int32_t oldest_age);
// 1, 1, 2, 3, 5, ... up to the first element above oldest_age.
day_bounds fibonacci_schedule(int32_t oldest_age);
// Powers of base, at least one apart, up to the first element above oldest_age.
day_bounds exponential_schedule(double base, int32_t oldest_age);
// The normal distribution function with mean 0 at x days.
double normal_cdf(double x, double std_dev);
// How many elements the Gaussian schedule gets from the limit options, for
// entry_count entries of mean_size bytes on average.
int32_t gaussian_target(const Settings &s, int64_t entry_count, int64_t mean_size);
// target intervals of about equal mass under the normal distribution.
day_bounds gaussian_schedule(double std_dev, int32_t target);
// Fills schedule and schedule_len with the generator that the settings choose.
void generate_schedule(const Settings &s, int64_t entry_count, int64_t mean_size,
                       int32_t oldest_age);
// Writes every element, one per line.
void print_schedule(FILE *out);

#endif
