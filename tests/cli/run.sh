#!/bin/bash
# End-to-end checks of the agetrim binary: exact standard output, standard
# error and exit status for each command line.
set -u
. "$(dirname "$0")/lib.sh"

usage=$(printf 'usage: %s [-n|-p|-N] [-c count|-s size[k|m|g|t]|-a age[w|m|y]|-S size[k|m|g|t]]
\t[-e exp|-g sd|-f] [-t a|m|c] [-FKYv] file ...
or: %s -d -n|-N [-c count|-a age[w|m|y]] [-e exp|-g sd|-f] [-FKv] date ...
-n\t\tDo not delete files; print file names to delete
-N\t\tDo not delete files; print file names to retain
-p\t\tPrint the specified schedule for count elements
-c count\tKeep count files
-s size\t\tKeep files of size bytes (can multiply with k, m, g, t)
-a age\t\tKeep files up to the specified age
\t\t(age is in days, can postfix with w(eeks), m(months) y(years))
-S size\t\tEnsure that size bytes are free on the device
-e exp\t\tUse an exponential distribution
-g sd\t\tUse a Gaussian distribution with given standard deviation
-f\t\tUse a Fibonacci distribution
-t a|m|c\tFor age use access, modification (default), creation time
-t PAT\tFor age use access, use the given strptime pattern
-F\t\tForce pruning even if size/count have not been exceeded
-K\t\tKeep scheduled files even if size/count have been exceeded
-Y\t\tNever delete the youngest file, even if constraints imply that
-v\t\tVerbose: print names of deleted files
-d\t\tUse a list of ISO dates, rather than actual files
' "$bin" "$bin")
usage="$usage
"

if group basic; then
    # Printing schedules without operands.
    check 0 "0${nl}1${nl}" "" -p -c 5
    check 0 "1${nl}1${nl}" "" -p -c 8 -f
    check 0 "1${nl}" "" -p -c 8 -e 3
    check 0 "1${nl}5${nl}10${nl}" "" -p -c 3 -g 10
    check 0 "1${nl}8${nl}16${nl}25${nl}37${nl}" "" -pc5 -g30
    check 0 "1${nl}2${nl}3${nl}14${nl}125${nl}" "" -p -c 5 -g 1

    # Printing schedules sized by real operands. Ages are whole days plus twelve
    # hours, so the run may start at any time of day.
    set_time "$((now - 10 * 86400 - 43200))" "$work/old"
    set_time "$((now - 3600))" "$work/new"
    # Named for midnight three days ago: three or (just after midnight) four days
    # old, which give the same Fibonacci schedule.
    dated=$(utc_date "$((now - 3 * 86400))" %Y%m%d).tar
    : >"$work/$dated"
    : >"$work/20200701.tar"
    check 0 "1${nl}1${nl}2${nl}3${nl}5${nl}8${nl}13${nl}" "" -p -c 1 -f "$work/new" "$work/old"
    check 0 "1${nl}2${nl}4${nl}8${nl}16${nl}" "" -p -c 1 -e 2 "$work/old"
    check 0 "1${nl}5${nl}10${nl}" "" -p -c 2 -g 10 "$work/old" "$work/new" "$work/old"
    # An operand that cannot be examined is left out, and the run ends with 3.
    check 3 "1${nl}1${nl}2${nl}3${nl}5${nl}8${nl}13${nl}" "$bin: stat($work/missing): No such file or directory$nl" \
        -p -c 1 -f "$work/old" "$work/missing"
    cd "$work" || exit 1
    check 0 "1${nl}1${nl}2${nl}3${nl}5${nl}" "" -p -c 1 -f -t %Y%m%d "$dated"
    # An option after an operand is an operand.
    check 3 "1${nl}1${nl}2${nl}3${nl}5${nl}" "$bin: stat(-t): No such file or directory$nl" -p -c 1 -f -t %Y%m%d "$dated" -t
    cd - >/dev/null || exit 1
    check 2 "" "$bin: Could not match $work/20200701.tar against %Y%m%d.$nl" -p -c 1 -t %Y%m%d "$work/20200701.tar"

    # The dates of the last seven days.
    week=()
    for d in 1 2 3 4 5 6 7; do week+=("$(utc_date "$((now - d * 86400))" %Y-%m-%d)"); done
    # Entries dated more than a day after the clock are left out of the
    # run, the first ten named once, then counted with what the clock reads,
    # and the run ends with 3: with a clock reset to 2000, or ten days
    # behind, every entry; a clock a few hours behind is skew and deletes.
    c=$work/clock
    # ahead OF CLOCK ENTRY...: what a run over OF entries says that leaves
    # ENTRY... out, the clock at CLOCK.
    ahead() {
        local of=$1 clock=$2 verb=are
        shift 2
        [ $# = 1 ] && verb=is
        for e in "${@:1:10}"; do printf '%s: time(%s): Dated more than a day after the clock\n' "$bin" "$e"; done
        printf '%s: %d of %d entries %s dated more than a day after the clock, which reads %s\n' \
            "$bin" $# "$of" $verb "$(utc_date "$clock" '%Y-%m-%d %H:%M')"
    }
    mkdir "$c" && set_time "$((now - 3 * 3600))" "$c/a" && set_time "$((now - 27 * 3600))" "$c/b" &&
        set_time "$((now - 51 * 3600))" "$c/c"
    for behind in "$((now - 946684800))" $((10 * 86400)); do
        shim FAKE_NOW=$((now - behind))
        check 3 "" "$(ahead 3 $((now - behind)) "$c/a" "$c/b" "$c/c")$nl" -v "$c/a" "$c/b" "$c/c"
        check 3 "" "$(ahead 3 $((now - behind)) "$c/a" "$c/b" "$c/c")$nl" -n "$c/a" "$c/b" "$c/c"
        check 3 "$c/a$nl$c/b$nl$c/c$nl" "$(ahead 3 $((now - behind)) "$c/a" "$c/b" "$c/c")$nl" -N "$c/a" "$c/b" "$c/c"
    done
    # The dates of the last week, twice, with the clock at 2000-01-01: none
    # is listed, and ten are named.
    shim FAKE_NOW=946684800
    twice=() && for d in "${week[@]}"; do twice+=("$d" "$d"); done
    check 3 "" "$(ahead 14 946684800 "${twice[@]}")$nl" -d -n -c 2 "${week[@]}" "${week[@]}"
    shim FAKE_NOW=$((now - 6 * 3600))
    check 0 "Deleted $c/a$nl" "" -v "$c/a" "$c/b" "$c/c"
    # The clock is read once a run: one set back ten days after that
    # reading (each reading of the shim's is ten days before the last)
    # changes nothing.
    shim FAKE_NOW="$now" FAKE_NOW_STEP=-864000
    check 0 "" "" -d -n "${week[@]}"
    # One entry dated three days ahead: the others are decided as if it had
    # not been given, -Y keeps the newest of them, and it stays. The clock
    # stands still, so that the reading said is the minute expected.
    shim FAKE_NOW="$now"
    set_time "$((now + 3 * 86400))" "$c/f" && set_time "$((now - 3 * 3600))" "$c/a"
    check 3 "$c/b$nl$c/c$nl" "$(ahead 4 "$now" "$c/f")$nl" -n -c 1 "$c/f" "$c/a" "$c/b" "$c/c"
    check 3 "$c/f$nl$c/a$nl" "$(ahead 4 "$now" "$c/f")$nl" -N -Y -c 1 "$c/a" "$c/b" "$c/f" "$c/c"
    check 3 "2030-01-01$nl${week[0]}$nl" "$(ahead 8 "$now" 2030-01-01)$nl" -d -N -c 1 "${week[@]}" 2030-01-01
    check 3 "Deleted $c/c${nl}Deleted $c/b$nl" "$(ahead 4 "$now" "$c/f")$nl" -v -c 1 "$c/f" "$c/a" "$c/b" "$c/c"
    [ -e "$c/f" ] && [ -e "$c/a" ] || fail "an entry dated ahead, or the newest, was deleted"
    noshim

    # Limits over dates: the count policy deletes the one candidate (the newer of
    # two equal times), then the two oldest that the schedule keeps.
    dates=("2017-01-01" "2020-01-01 00:00" "2019-06-01" "2020-01-01" "2018-01-01")
    check 0 "2020-01-01 00:00${nl}2018-01-01${nl}2017-01-01${nl}" "" -d -n -c 2 "${dates[@]}"
    check 0 "2020-01-01${nl}2019-06-01${nl}" "" -d -N -c 2 "${dates[@]}"
    check 0 "2020-01-01 00:00${nl}" "" -d -n -K -c 2 "${dates[@]}"
    check 0 "2020-01-01 00:00${nl}2020-01-01${nl}2019-06-01${nl}2018-01-01${nl}" "" -d -N -Y -c 4 "${dates[@]}"
    # Dates from standard input at a lone -, in its place among the others.
    printf '%s\n' "2020-01-01 00:00" "2019-06-01" >"$out/dates"
    check 0 "2020-01-01 00:00${nl}2018-01-01${nl}2017-01-01${nl}" "" -d -n -c 2 2017-01-01 - 2020-01-01 2018-01-01 <"$out/dates"
    printf '2020-01-01\n2020-07\n' >"$out/dates"
    check 4 "" "$bin: Unable to parse date [2020-07] as YYYY-MM-DD [hh:[mm:[ss]]] (line 2 of standard input)$nl" -d -n - <"$out/dates"
    printf '2020-01-01\n2020-01-02\0002020-01-03\n2020-07\n' >"$out/dates"
    check 4 "" "$bin: Unable to parse date [2020-01-02...] (21 bytes) as YYYY-MM-DD [hh:[mm:[ss]]] (line 2 of standard input)$nl" -d -n - <"$out/dates"
    # A line with a NUL in its turn, after a bad one; a long one cut, its
    # length said; and input that never ends stops at its first bad line.
    printf '2026-06-01\nbad\n2026-06-03\000\n' >"$out/dates"
    check 4 "" "$bin: Unable to parse date [bad] as YYYY-MM-DD [hh:[mm:[ss]]] (line 2 of standard input)$nl" -d -n - <"$out/dates"
    { echo 2026-06-01; printf '7%.0s' $(seq 100000); echo; } >"$out/dates"
    check 4 "" "$bin: Unable to parse date [$(printf '7%.0s' $(seq 64))...] (100000 bytes) as YYYY-MM-DD [hh:[mm:[ss]]] (line 2 of standard input)$nl" -d -n - <"$out/dates"
    # (head is stopped by SIGPIPE when agetrim no longer reads.)
    yes | head -c 50000000 | "$bin" -d -n - >"$out/out" 2>"$out/err"
    statuses="${PIPESTATUS[1]} ${PIPESTATUS[2]}"
    [ "$statuses" = "141 4" ] && [ "$(cat "$out/err")" = "$bin: Unable to parse date [y] as YYYY-MM-DD [hh:[mm:[ss]]] (line 1 of standard input)" ] ||
        fail "an endless input: head and agetrim ended with $statuses, $(head -c 300 "$out/err")"
    # The free-space probe takes date operands as paths.
    check 3 "" "$bin: statsvfs(2020-01-01): No such file or directory$nl" -d -n -S 1k 2020-01-01

    # A date so far back that its age does not fit 32 bits is a delete
    # candidate under every schedule and changes nothing for the others.
    far=-2000000000-01-01
    for o in "" -f "-e 2" "-e 0.5" "-F -g 3 -c 9"; do
        "$bin" -d -n $o "${week[@]}" >"$out/without" 2>&1
        echo "$far" >>"$out/without"
        check 0 "$(cat "$out/without")$nl" "" -d -n $o -- "${week[@]}" "$far"
    done

    # Date operands that cannot be read.
    check 4 "" "$bin: Unable to parse date [2020-07] as YYYY-MM-DD [hh:[mm:[ss]]]$nl" -d -n 2020-01-01 2020-07
    check 4 "" "$bin: Invalid time specification: 2147483647-2147483647-1$nl" -d -N 2147483647-2147483647-1
fi

# Output that cannot be written is a failure, not a success. A log of
# deletions that cannot be written stops none of them: every candidate goes,
# and the error is reported once, at the end.
if group full; then
    # unlogged TEXT closed|pipe|full: runs agetrim -v over five candidates
    # with standard output closed, into a pipe without a reader (fd 4) or
    # into /dev/full; all go, and the run ends with 3 and TEXT.
    unlogged() {
        local status
        mkdir -p "$work/log" && : >"$work/log/1" >"$work/log/2" >"$work/log/3" >"$work/log/4" >"$work/log/5"
        set_time "$((now - 3600))" "$work"/log/?
        set_time "$((now - 7200))" "$work/log/keep"
        case $2 in
        closed) "$bin" -v "$work"/log/? "$work/log/keep" 2>"$out/err" >&- ;;
        pipe) "$bin" -v "$work"/log/? "$work/log/keep" 2>"$out/err" >&4 ;;
        full) "$bin" -v "$work"/log/? "$work/log/keep" 2>"$out/err" >/dev/full ;;
        esac
        status=$?
        [ "$status" = 3 ] && [ "$(ls "$work/log")" = keep ] &&
            [ "$(cat "$out/err")" = "$bin: write(standard output): $1" ] ||
            fail "log into $2: status $status, left $(ls "$work/log" | tr '\n' ' '), $(cat "$out/err")"
        status=$?
        rm -rf "$work/log"
        return $status
    }
    unlogged "Bad file descriptor" closed
    # A pipe whose reader is gone, with SIGPIPE ignored as under systemd.
    mkfifo "$out/fifo" && exec 3<>"$out/fifo" 4>"$out/fifo" 3<&-
    (trap '' PIPE && unlogged "Broken pipe" pipe) || failures=$((failures + 1))
    exec 4>&-
    if [ -w /dev/full ]; then
        "$bin" -p -c 3 >/dev/full 2>"$out/err"
        status=$?
        [ "$status" = 3 ] && [ "$(cat "$out/err")" = "$bin: write(standard output): No space left on device" ] ||
            fail "writing to a full device: status $status, $(cat "$out/err")"
        unlogged "No space left on device" full
    else
        skip full "no /dev/full to write to"
    fi
fi

# A schedule too large for the address space, and entries dated as far back
# as an age can be, which cost no more than 16 MiB and no CPU second.
if group memory; then
    # The least address space, in KiB, that a run over a few dates needs.
    least=
    for kib in 4096 8192 16384 32768 65536 131072; do
        (ulimit -v $kib && "$bin" -d -n 2026-01-01 >/dev/null 2>&1) && least=$kib && break
    done
    if [ -n "$least" ]; then
        # Intervals two days wide, each a run of its own.
        (ulimit -v 100000 && wrapper=() && check 2 "" "$bin: Out of memory$nl" -p -c 2147483647 -g 2.5e9) ||
            failures=$((failures + 1))
        # 10^9 days back, and 2^31 - 2 days back (to within a few days): the
        # far entry holds the last interval, of two at the same time one
        # goes, and -a 7 takes everything (its diagnostic lines aside).
        for far in -2735000-01-01 -5877000-01-01; do
            for o in "" "-e 1.00001" "-a 7"; do
                want="2026-12-01$nl"
                [ "$o" = "-a 7" ] && want="$want$want$far$nl"
                (ulimit -v $((least + 16384)) -t 1 &&
                    exec "$bin" -d -n $o -- 2026-12-01 2026-12-01 "$far") >"$out/out" 2>/dev/null
                status=$?
                [ "$status" = 0 ] && [ "$(cat "$out/out")$nl" = "$want" ] ||
                    fail "$o dated $far: status $status, $(cat "$out/out")"
            done
        done
    else
        skip memory "this build cannot start under an address-space limit (sanitizers reserve more)"
    fi
fi

if group basic; then
    # Bad arguments and combinations.
    check 2 "" "$bin: Invalid count argument$nl" -p -c 3x
    check 2 "" "$bin: Invalid size multiplier$nl" -s 10x f
    check 2 "" "$bin: Invalid days argument$nl" -a -1 f
    check 2 "" "$bin: Invalid date multiplier$nl" -a 5d f
    check 2 "" "$bin: Invalid exponent argument$nl" -e 0 f
    check 2 "" "$bin: Invalid standard deviation argument$nl" -g 0.5 f
    check 2 "" "$bin: Invalid time specification$nl" -t '' f
    check 1 "" "Cannot specify more than one schedule limit option$nl$usage" -c 5 -s 1g f
    check 1 "" "The schedule print option requires a count specification$nl$usage" -p
    check 1 "" "Required file or date arguments are missing$nl$usage"
    check 1 "" "Required file or date arguments are missing$nl$usage" -d -n
    check 1 "" "The -d option requires -N or -n and cannot be used with -t and -s$nl$usage" \
        -d -c 3 2020-01-01
    # getopt's own diagnostic comes first; only what follows is ours.
    "$bin" -x >/dev/null 2>"$out/err"
    status=$?
    if [ "$status" != 1 ] || [ "$(tail -n 21 "$out/err")$nl" != "$usage" ]; then
        fail "unknown option: status $status"
    fi
fi

finish
