#!/bin/sh
# Rehearses a policy under cron: one new entry a night and one agetrim run
# a night, in date mode, so that nothing on disk is touched. Instead of the
# clock, the dates move: each night every entry is a day older.
# Usage: sh examples/rehearse.sh [-y] [-j HOURS [-r MINUTES]] [-w NIGHT [-m]] path/to/agetrim "OPTIONS" NIGHTS
#   -y        start from a full year of dailies (366 entries), not from nothing
#   -j HOURS  each night's entry finishes at a random time within HOURS of
#             its usual time (the same times on every rehearsal), and agetrim
#             runs as it finishes; the rehearsal is shown twice, with ages
#             from the finishing times (file times) and from the dates in
#             the names (-t %Y-%m-%d), for the same policy
#   -r MINUTES  agetrim runs from cron MINUTES after the usual time instead,
#             whenever the entry finishes: a night's entry that finishes
#             later than that is there from the next night on
#   -w NIGHT  the clock reads 2000-01-01 on that night: its run leaves every
#             entry out, dated ahead of it, and its entry is named and dated
#             2000-01-01
#   -m        and the next morning that entry is renamed to its real date
# Prints how many entries are kept after chosen nights and, at the end,
# which ages are kept: a chart with a column for five days, today on the
# left and a year ago on the right, and the ages themselves.
set -eu
year_of_dailies= jitter= run_at= wrong= renamed=
while [ $# -gt 0 ]; do
    case $1 in
    -y) year_of_dailies=1 ;;
    -j) jitter=$2 && shift ;;
    -r) run_at=$2 && shift ;;
    -w) wrong=$2 && shift ;;
    -m) renamed=1 ;;
    *) break ;;
    esac
    shift
done
if [ $# -ne 3 ] || { [ -n "$run_at" ] && [ -z "$jitter" ]; } || { [ -n "$renamed" ] && [ -z "$wrong" ]; }; then
    echo "usage: sh examples/rehearse.sh [-y] [-j HOURS [-r MINUTES]] [-w NIGHT [-m]] path/to/agetrim \"OPTIONS\" NIGHTS" >&2
    exit 1
fi
bin=$1 options=$2 nights=$3
export TZ=UTC LC_ALL=C

# Entries are dated an hour before now and whole days back: an entry d days
# old is "YEAR-MONTH-(DAY - d) HOUR-1:MINUTE:SECOND"; agetrim normalises day
# numbers below 1 into the months before, and an hour of -1 into the day
# before.
set -- $(date -u '+%Y %m %d %H %M %S')
year=$1 month=${2#0} day=${3#0} hour=${4#0} minute=${5#0} second=$6

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# The minutes by which night k's entry finishes late (or early, below 0),
# from a fixed linear congruential sequence, so that every rehearsal and
# every system draws the same: within jitter hours either way.
late() {
    [ -n "$jitter" ] || { echo 0; return; }
    x=$((($1 + 400) * 2654435761 % 4294967296))
    x=$(((x * 1103515245 + 12345) % 2147483648))
    echo $((x % (120 * jitter + 1) - 60 * jitter))
}

# prune NIGHT: the run of that night, over the entries in kept, dated by
# how: "finish" (the usual time, or the finishing time with -j, agetrim
# running as tonight's entry finishes, or with -r at its own time) or
# "names" (midnight of the day).
prune() {
    n=$1
    # The minutes after the usual time that agetrim runs at.
    tonight=${run_at:-$(late "$n")}
    # The run under the wrong clock finds every entry dated ahead of it and
    # leaves them all out: it deletes nothing.
    [ "$n" != "${wrong:-}" ] || return 0
    set --
    for k in $kept; do
        if [ "$k" = "${wrong:-}" ] && [ -z "$renamed" ]; then
            set -- "$@" "2000-01-01"
        elif [ "$how" = names ]; then
            set -- "$@" "$year-$month-$((day - n + k))"
        else
            set -- "$@" "$year-$month-$((day - n + k)) $((hour - 1)):$((minute + $(late "$k") - tonight)):$second"
        fi
    done
    # -a and -S write a line per entry to standard error: only a failure's
    # message is shown.
    # shellcheck disable=SC2086
    if ! retained=$("$bin" -d -N $options -- "$@" 2>"$errors"); then
        cat "$errors" >&2
        exit 1
    fi
    kept=
    for line in $(echo "$retained" | sed 's/^2000-01-01$/wrong/; s/^[0-9]*-[0-9]*-\(-*[0-9]*\).*/\1/'); do
        if [ "$line" = wrong ]; then
            kept="$kept $wrong"
        else
            kept="$kept $((n - day + line))"
        fi
    done
}

# rehearse HOW: the nights, and what they leave.
rehearse() {
    how=$1
    # Each entry is the night it was made on; night 0 is the start.
    kept=
    if [ -n "$year_of_dailies" ]; then
        k=-365
        while [ $k -le 0 ]; do
            kept="$kept $k"
            k=$((k + 1))
        done
    fi
    shown="1 2 3 7 14 30 60 90 120 180 365 $nights"
    header="night:" counts="kept: "
    low= high=
    n=1
    while [ "$n" -le "$nights" ]; do
        # An entry that finishes after the run joins the entries after it.
        if [ -n "$run_at" ] && [ "$(late "$n")" -gt "$run_at" ]; then
            prune "$n"
            kept="$kept $n"
        else
            kept="$kept $n"
            prune "$n"
        fi
        count=$(echo $kept | wc -w)
        count=$((count))
        case " $shown " in *" $n "*)
            case "$header" in *" $n") ;; *)
                header=$(printf '%s %5d' "$header" "$n")
                counts=$(printf '%s %5d' "$counts" "$count") ;;
            esac ;;
        esac
        if [ $((2 * n)) -gt "$nights" ]; then
            [ -n "$low" ] && [ "$low" -le "$count" ] || low=$count
            [ -n "$high" ] && [ "$high" -ge "$count" ] || high=$count
        fi
        n=$((n + 1))
    done
    echo "$header"
    echo "$counts"
    echo "kept over the last half of the nights: $low to $high"

    ages=
    for k in $kept; do ages="$ages $((nights - k))"; done
    ages=$(echo $ages | tr ' ' '\n' | sort -n | tr '\n' ' ')
    echo "ages kept after the last night, in days (a column is five days, up to a year):"
    echo "$ages" | awk '{
        for (i = 1; i <= NF; i++) if ($i <= 369) column[int($i / 5)] = 1
        line = ""
        for (c = 0; c <= 73; c++) line = line (c in column ? "#" : ".")
        print line
    }'
    echo "$ages" | sed 's/ $//'
}

start=nothing
[ -z "$year_of_dailies" ] || start="a year of dailies"
printf 'agetrim -d -N %s, nightly for %s nights, from %s\n' "$options" "$nights" "$start"
if [ -n "$run_at" ]; then
    late_nights=0
    n=1
    while [ "$n" -le "$nights" ]; do
        [ "$(late "$n")" -le "$run_at" ] || late_nights=$((late_nights + 1))
        n=$((n + 1))
    done
    echo "agetrim runs $run_at minutes after the usual time: before the entry on $late_nights of $nights nights"
fi
if [ -n "$wrong" ]; then
    printf 'the clock reads 2000-01-01 on night %s, whose entry is %s\n' "$wrong" \
        "$([ -n "$renamed" ] && echo "renamed to its date the next morning" || echo "named by it")"
fi
if [ -z "$jitter" ]; then
    rehearse finish
else
    echo "== ages from the finishing times, within $jitter h of the usual time (file times):"
    rehearse finish
    echo "== ages from the dates in the names (-t %Y-%m-%d):"
    rehearse names
fi
