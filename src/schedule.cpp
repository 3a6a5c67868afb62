// Schedule generation. Every generator stops early rather than let an element
// or an interval bound pass the 32-bit range, so a schedule is always ascending.
#include "schedule.h"

#include <algorithm>
#include <cmath>

day_bounds schedule;
int64_t schedule_len = 0;

// The last bound of a schedule that has one.
static int32_t last_bound(const day_bounds &b)
{
    const schedule_run &r = b.runs.back();
    return static_cast<int32_t>(r.first + (b.length - 1 - r.index));
}

void add_bound(day_bounds &b, int32_t bound)
{
    if (b.runs.empty() || last_bound(b) == INT32_MAX || bound != last_bound(b) + 1)
        b.runs.push_back({bound, static_cast<uint32_t>(b.length)});
    b.length++;
}

void add_bounds(day_bounds &b, int32_t first, int32_t last)
{
    add_bound(b, first);
    b.length += static_cast<int64_t>(last) - first;
}

size_t run_of(const day_bounds &b, int64_t j)
{
    // The last run that starts at or before index j.
    const auto after =
        std::upper_bound(b.runs.begin(), b.runs.end(), j,
                         [](int64_t index, const schedule_run &r) { return index < r.index; });
    return static_cast<size_t>(after - b.runs.begin() - 1);
}

int32_t bound_at(const day_bounds &b, int64_t j)
{
    return bound_near(b, j, run_of(b, j));
}

int64_t bounds_up_to(const day_bounds &b, int32_t age)
{
    // The last run whose first bound is at most age.
    const auto run = std::upper_bound(b.runs.begin(), b.runs.end(), age,
                                      [](int32_t a, const schedule_run &r) { return a < r.first; });
    if (run == b.runs.begin())
        return 0;
    const schedule_run &r = *(run - 1);
    const int64_t run_length = (run == b.runs.end() ? b.length : run->index) - r.index;
    return r.index + std::min<int64_t>(run_length, static_cast<int64_t>(age) - r.first + 1);
}

day_bounds uniform_schedule(int32_t oldest_age)
{
    day_bounds out;
    add_bounds(out, 0, oldest_age < 0 ? 0 : oldest_age == INT32_MAX ? INT32_MAX : oldest_age + 1);
    return out;
}

day_bounds fibonacci_schedule(int32_t oldest_age)
{
    day_bounds out;
    add_bound(out, 1);
    add_bound(out, 1);
    if (oldest_age <= 0)
        return out;
    int64_t before = 1;
    int64_t last = 1;
    for (;;) {
        const int64_t next = before + last;
        if (next > INT32_MAX)
            break;
        add_bound(out, static_cast<int32_t>(next));
        if (next > oldest_age)
            break;
        before = last;
        last = next;
    }
    return out;
}

day_bounds exponential_schedule(double base, int32_t oldest_age)
{
    day_bounds out;
    add_bound(out, 1);
    if (oldest_age <= 0)
        return out;
    int32_t last = 1;
    for (int64_t i = 1; last < INT32_MAX; i++) {
        const double p = std::pow(base, static_cast<double>(i));
        // A power that is not a number or does not fit counts as the smallest
        // int, so the element is one more than the one before. Once a power
        // is past the int range, so is every later one (their size only
        // grows), and powers of a base of size 1 or less never count: the
        // rest of the schedule is one run, however far the oldest age is.
        if (std::fabs(base) <= 1 || !(p > -2147483649.0 && p < 2147483648.0)) {
            add_bounds(out, last + 1,
                       oldest_age == INT32_MAX ? INT32_MAX : std::max(last + 1, oldest_age + 1));
            break;
        }
        last = std::max(last + 1, static_cast<int32_t>(p));
        add_bound(out, last);
        if (last > oldest_age)
            break;
    }
    return out;
}

double normal_cdf(double x, double std_dev)
{
    return 0.5 * std::fabs(1 + std::erf(x / std_dev / 1.4142135623730951));
}

int32_t gaussian_target(const Settings &s, int64_t entry_count, int64_t mean_size)
{
    int64_t target = 0;
    if (s.opt_size) {
        // Empty entries have no mean size to divide by; keep one interval each.
        target = mean_size > 0 ? s.keep_size / mean_size : entry_count;
    } else if (s.opt_age) {
        const double q = (normal_cdf(static_cast<double>(s.age_days), s.std_dev) - 0.5) /
                         (normal_cdf(1, s.std_dev) - 0.5);
        // With a distribution too flat to measure, the mass up to the age
        // limit in units of the first day's mass tends to the age itself.
        if (std::isnan(q))
            target = s.age_days;
        else if (q >= 2147483647.0)
            target = INT32_MAX;
        else
            target = q < 1 ? 0 : static_cast<int64_t>(q);
    } else {
        target = std::max(s.keep_count, entry_count);
    }
    return target > INT32_MAX ? INT32_MAX : static_cast<int32_t>(target);
}

// The smallest upper bound at which an interval from lo without mass closes.
static int32_t first_closing_bound(int32_t lo, int32_t previous_width, bool last)
{
    int64_t bound = std::min<int64_t>(365001, lo + 10 * static_cast<int64_t>(previous_width) + 1);
    if (last)
        bound = std::min<int64_t>(bound, lo + 2 * static_cast<int64_t>(previous_width) + 1);
    return static_cast<int32_t>(std::min<int64_t>(bound, INT32_MAX));
}

day_bounds gaussian_schedule(double std_dev, int32_t target)
{
    day_bounds out;
    if (target <= 0)
        return out;
    const double threshold = 0.5 / (target + 0.5);
    int32_t n = 0;
    int32_t lo = 0;
    int32_t hi = 1;
    int32_t previous_width = 1;
    double cdf_lo = normal_cdf(0, std_dev);
    for (;;) {
        const int32_t width = hi - lo;
        // Past 365000 days every interval is closed at once, so the
        // distribution function is only needed below that.
        const bool far = hi > 365000;
        const double cdf_hi = far ? 0 : normal_cdf(hi, std_dev);
        const bool closed = far || cdf_hi - cdf_lo > threshold ||
                            (n == target - 1 && width > 2 * static_cast<int64_t>(previous_width)) ||
                            width > 10 * static_cast<int64_t>(previous_width);
        if (!closed) {
            if (hi == INT32_MAX)
                return out;
            hi++;
            // Where the distribution function has reached exactly 1 (or is
            // not a number), no interval has mass any more: only the width
            // rules and the 365000-day bound close it, so step straight to
            // the first bound where one of them holds.
            if (!(cdf_lo < 1.0))
                hi = std::max(hi, first_closing_bound(lo, previous_width, n == target - 1));
            continue;
        }
        add_bound(out, lo + 1);
        n++;
        previous_width = width;
        if (n == target || hi > INT32_MAX - width)
            return out;
        lo = hi;
        hi += width;
        cdf_lo = cdf_hi;
    }
}

void generate_schedule(const Settings &s, int64_t entry_count, int64_t mean_size,
                       int32_t oldest_age)
{
    if (s.opt_fibonacci)
        schedule = fibonacci_schedule(oldest_age);
    else if (s.opt_exponential)
        schedule = exponential_schedule(s.exponent, oldest_age);
    else if (s.opt_gaussian)
        schedule = gaussian_schedule(s.std_dev, gaussian_target(s, entry_count, mean_size));
    else
        schedule = uniform_schedule(oldest_age);
    schedule_len = schedule.length;
}

void print_schedule(FILE *out)
{
    for (size_t k = 0; k < schedule.runs.size(); k++) {
        const schedule_run &r = schedule.runs[k];
        const int64_t end =
            k + 1 < schedule.runs.size() ? schedule.runs[k + 1].index : schedule.length;
        for (int64_t j = r.index; j < end; j++)
            std::fprintf(out, "%d\n", static_cast<int32_t>(r.first + (j - r.index)));
    }
}
