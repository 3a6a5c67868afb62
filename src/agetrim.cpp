// agetrim: keep files whose ages follow a retention schedule, delete the rest.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "entries.h"
#include "options.h"
#include "prune.h"
#include "schedule.h"

// The run, phase by phase. A failure ends the process where it is found,
// but for one removal or the log: the run then goes on and ends with 3.
static int run(int argc, char **argv)
{
    const int first = parse_options(argc, argv);
    const int operand_count = argc - first;
    validate_options(operand_count);
    build_entries(operand_count, argv + first);
    // Without entries the clock is not read.
    const time_t clock = entry_count > 0 ? std::time(nullptr) : 0;
    if (!settings.opt_print_schedule && entry_count > 0) {
        leave_out_ahead(clock);
        if (!settings.opt_dates)
            link_shared_objects();
    }
    const int32_t oldest = entry_count > 0 ? oldest_age(clock) : 0;
    generate_schedule(settings, entry_count, mean_size(), oldest);
    if (settings.opt_print_schedule) {
        print_schedule(stdout);
        return end_status();
    }
    // One reading for every phase: a clock set back in between would make
    // entries examined as past look future to matching.
    match_schedule(clock);
    apply_limit_policy(stderr);
    if (dry_run())
        report(stdout);
    return end_status();
}

int main(int argc, char **argv)
{
    // Every allocation failure, wherever it happens, ends up here.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fail_argument("Out of memory");
    }
}
