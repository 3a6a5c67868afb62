#!/bin/bash
# End-to-end removal: real trees, links, failures, depth, races and mounts.
# Groups: trees, race, mounts, hostile, hostile_race, parallel. Where it can mount, the script runs on a
# tmpfs of its own in a private mount namespace; otherwise in a temporary
# folder, with smaller trees.
set -u
want_mounts=1
. "$(dirname "$0")/lib.sh"
depth=5000
races=40
if mount_scratch 512m; then
    depth=100000
    races=120
fi
# Under valgrind everything is some 50 times slower.
[ ${#memcheck[@]} -gt 0 ] && depth=3000 races=20

# A kept entry an hour older than every operand, so that each operand is a
# delete candidate: all fall into the first day, which keeps the oldest.
keep=$work/keep
: >"$keep"
set_time "$((now - 7200))" "$keep"
candidate() { set_time "$((now - 3600))" "$@"; }
# What no removal may ever reach.
mkdir "$work/outside" && : >"$work/outside/precious"

# listing DIR: every path below DIR, sorted.
listing() { (cd "$1" && find . | LC_ALL=C sort | tr '\n' ' '); }
# as_user COMMAND...: runs COMMAND as nobody when root, else as it is.
as_user() {
    if [ "$(id -u)" = 0 ]; then
        "$treetool" as 65534 65534 "$@"
    else
        "$@"
    fi
}
# wait_for_racer: waits until the racer in the background says it runs;
# false, and a failure, when it ended instead.
wait_for_racer() {
    while [ ! -s "$out/racer" ]; do
        if ! kill -0 "$racer" 2>/dev/null; then
            fail "the racer did not start"
            return 1
        fi
        sleep 0.001
    done
}
# Other users must be able to run the programs under test.
if [ "$(id -u)" = 0 ] && ! "$treetool" as 65534 65534 "$bin" -p -c 1 >/dev/null 2>&1; then
    fail "nobody cannot run $bin"
fi

if group trees; then
    # A tree with awkward names and a link out of it goes entirely; the link's
    # target stays.
    t=$work/tree
    mkdir -p "$t/a/b" "$t/with space" "$t/-dash" "$t/new${nl}line"
    long=$(printf 'x%.0s' $(seq 255))
    : >"$t/a/b/file" >"$t/with space/f" >"$t/-dash/-f" >"$t/new${nl}line/f" >"$t/a/$long"
    ln -s "$work/outside" "$t/a/b/link"
    ln -s "$work/outside/precious" "$t/filelink"
    candidate "$t"
    check 0 "Deleted $t$nl" "" -v "$t" "$keep"
    [ -e "$t" ] && fail "tree left behind"
    [ "$(listing "$work/outside")" = ". ./precious " ] || fail "outside of the tree changed"

    # A link operand goes as a link: the directory it points to stays.
    mkdir "$work/target" && : >"$work/target/f" && ln -s "$work/target" "$work/link"
    candidate "$work/target"
    check 0 "" "" "$work/link" "$keep"
    [ -L "$work/link" ] && fail "link operand left behind"
    [ -e "$work/target/f" ] || fail "link operand's target removed"
    # Written with a trailing slash, as a */ glob writes it, it is still the
    # link: it goes, the directory stays.
    ln -s "$work/target" "$work/link"
    check 0 "Deleted $work/link/$nl" "" -v "$work/link/" "$work/target"
    [ -L "$work/link" ] && fail "link operand with a slash left behind"
    [ -e "$work/target/f" ] || fail "link operand's target removed"

    # One object named twice is decided once: it goes only when every
    # operand that names it goes, and a dry run lists what a real run
    # removes. The same path twice, both to go; the same directory spelled
    # twice, one kept; a file, the same name spelled again (kept) and a
    # hard link: the kept name stays, the link goes.
    mkdir -p "$work/twice/sub" && candidate "$work/twice"
    check 0 "Deleted $work/twice${nl}Deleted $work/twice$nl" "" -v "$work/twice" "$work/twice" "$keep"
    o=$work/objects
    mkdir -p "$o/S1" "$o/S2" "$o/S3" && for d in 1 2 3; do set_time "$((now - d * 86400 - 3600))" "$o/S$d"; done
    (cd "$o" && check 0 "" "" -n S1 S2 S3 S2 && check 0 "S1${nl}S2${nl}S2${nl}S3$nl" "" -N S1 S2 S3 S2 &&
        check 0 "" "" -v S1 S2 S3 S2 && check 0 "Deleted S2${nl}Deleted ./S2/$nl" "" -v -c 1 S2 ./S2/ S1 &&
        echo data >f && ln f h && check 0 "h$nl" "" -n h f ./f && check 0 "Deleted h$nl" "" -v h f ./f) ||
        failures=$((failures + 1))
    [ "$(listing "$o")" = ". ./S1 ./S3 ./f " ] || fail "one object named twice: $(listing "$o")"

    # A dry run with -v removes nothing and says nothing of deletions.
    mkdir "$work/dry" && candidate "$work/dry"
    check 0 "$work/dry$nl" "" -n -v "$work/dry" "$keep"
    [ -d "$work/dry" ] || fail "dry run removed its operand"
    rmdir "$work/dry"

    # Directories deeper than the descriptor budget, with siblings at every level,
    # within a descriptor limit of 20.
    mkdir "$work/wide" && "$treetool" deep "$work/wide" 150 3 && candidate "$work/wide"
    (ulimit -n 20 && check 0 "" "" "$work/wide" "$keep") || failures=$((failures + 1))
    [ -e "$work/wide" ] && fail "the 150-level tree was not removed"
    mkdir "$work/deep" && "$treetool" deep "$work/deep" "$depth" 0 && candidate "$work/deep"
    (ulimit -n 20 && check 0 "" "" "$work/deep" "$keep") || failures=$((failures + 1))
    [ -e "$work/deep" ] && fail "the $depth-level tree was not removed"

    # Permissions, as an unprivileged user: an unreadable empty directory goes,
    # a non-empty one stops the run, and so does a file in a locked directory;
    # an operand in a directory that can be written and searched but not read
    # goes, as with rm.
    p=$work/perm
    mkdir -p "$p/unreadable" "$p/full/sub" "$p/wx/x/sub" && : >"$p/full/sub/f" >"$p/wx/x/sub/f"
    candidate "$p/unreadable" "$p/full" "$p/wx/x"
    chmod 333 "$p/unreadable" "$p/full/sub" "$p/wx"
    [ "$(id -u)" = 0 ] && chown -R 65534:65534 "$p" "$keep"
    as_user "$bin" "$p/unreadable" "$keep" >"$out/out" 2>&1 || fail "unreadable empty directory: $(cat "$out/out")"
    [ -e "$p/unreadable" ] && fail "unreadable empty directory left behind"
    as_user "$bin" "$p/wx/x" "$keep" >"$out/out" 2>&1 || fail "write-and-search-only parent: $(cat "$out/out")"
    [ -e "$p/wx/x" ] && fail "operand in a write-and-search-only directory left behind"
    as_user "$bin" "$p/full" "$keep" >"$out/out" 2>"$out/err"
    status=$?
    [ "$status" = 3 ] && [ "$(cat "$out/err")" = "$bin: remove($p/full/sub): Directory not empty" ] ||
        fail "unreadable directory: status $status, $(cat "$out/err")"
    chmod 755 "$p/full/sub" "$p/full"
    mkdir "$p/locked" && : >"$p/locked/f" && chmod 555 "$p/locked"
    [ "$(id -u)" = 0 ] && chown -R 65534:65534 "$p"
    candidate "$p/locked"
    as_user "$bin" -v "$p/locked" "$keep" >"$out/out" 2>"$out/err"
    status=$?
    [ "$status" = 3 ] && [ ! -s "$out/out" ] &&
        [ "$(cat "$out/err")" = "$bin: remove($p/locked/f): Permission denied" ] ||
        fail "locked directory: status $status, $(cat "$out/err")"
    chmod -R 755 "$p"
    [ "$(id -u)" = 0 ] && chown root:root "$keep"

    # A subdirectory swapped for a link to the outside while the walk is inside
    # it: the walk keeps to what it opened, and fails when it comes back up
    # to a directory to remove; directly in the operand, whose entries go
    # last, the link goes as a link.
    for sub in sub deeper/sub; do
        mkdir -p "$work/swap/$sub" && : >"$work/swap/$sub/f1" >"$work/swap/$sub/precious"
        candidate "$work/swap"
        shim SWAP_DIR="$work/swap/$sub" SWAP_TARGET="$work/outside"
        if [ $sub = sub ]; then
            check 0 "" "" "$work/swap" "$keep"
        else
            check 3 "" "$bin: remove($work/swap/$sub): Not a directory$nl" "$work/swap" "$keep"
        fi
        noshim
        [ "$(listing "$work/outside")" = ". ./precious " ] || fail "the swap reached outside the tree"
        rm -rf "$work/swap"
    done

    # A subdirectory replaced by another directory between its examination
    # and its opening: neither is entered.
    mkdir -p "$work/swap/sub" && : >"$work/swap/sub/f"
    candidate "$work/swap"
    shim SWAP_AT=openat SWAP_DIR="$work/swap/sub" SWAP_TARGET=
    check 3 "" "$bin: remove($work/swap/sub): Directory replaced during removal$nl" "$work/swap" "$keep"
    noshim
    [ "$(listing "$work/swap")" = ". ./sub ./sub.moved ./sub.moved/f " ] || fail "replaced: $(listing "$work/swap")"
    rm -rf "$work/swap"

    # A kept tree renamed onto a candidate's name once the entry list is
    # made, the candidate a directory or a link to the kept tree: what was
    # not examined is not removed.
    for kind in directory link; do
        mkdir -p "$work/kept/sub" "$work/cand" && : >"$work/kept/sub/f"
        [ $kind = link ] && rmdir "$work/cand" && ln -s "$work/kept" "$work/cand"
        candidate "$work/kept" "$work/cand"
        shim SWAP_AT=start SWAP_DIR="$work/cand" SWAP_FROM="$work/kept"
        check 3 "" "$bin: remove($work/cand): Replaced since it was examined$nl" -v "$work/cand" "$keep"
        noshim
        [ -e "$work/cand/sub/f" ] || fail "the kept tree went in place of a $kind"
        rm -rf "$work/cand" "$work/cand.moved"
    done

    # A candidate exchanged with a kept tree while the entry list is made:
    # the list sees the kept tree under both names, one of which keeps it.
    # Two hard links of one file are two names: one goes, the data stays
    # under the other.
    mkdir -p "$work/pair/k/sub" "$work/pair/c" && : >"$work/pair/k/sub/f"
    set_time "$((now - 3600))" "$work/pair/k" && set_time "$((now - 3 * 86400))" "$work/pair/c"
    shim EXCHANGE_AT="$work/pair/c" EXCHANGE_WITH="$work/pair/k"
    check 0 "" "" -c 1 "$work/pair/k" "$work/pair/c"
    noshim
    [ "$(listing "$work/pair")" = ". ./c ./k ./k/sub ./k/sub/f " ] || fail "exchanged pair: $(listing "$work/pair")"
    echo data >"$work/pair/h1" && ln "$work/pair/h1" "$work/pair/h2" && set_time "$((now - 3600))" "$work/pair/h1"
    check 0 "Deleted $work/pair/h1$nl" "" -v -c 1 "$work/pair/h1" "$work/pair/h2"
    [ "$(cat "$work/pair/h2")" = data ] || fail "the hard link that stays lost its data"
    rm -rf "$work/pair"

    # An operand that is never removed stops a deleting run before its first
    # deletion.
    mkdir "$work/old" && candidate "$work/old"
    (cd "$work" && check 3 "" "$bin: remove(.): Invalid argument$nl" -v old "$keep" .) ||
        failures=$((failures + 1))
    [ -d "$work/old" ] || fail "an entry was deleted before the run refused ."
    rmdir "$work/old"

    # Every deletion is logged before the next one starts, and a stop request
    # that comes as an operand itself is removed waits for its line: a run
    # stopped by SIGTERM at its fourth removal has logged all four.
    mkdir -p "$work/log/tree" && : >"$work/log/1" >"$work/log/2" >"$work/log/3" >"$work/log/4" >"$work/log/5"
    : >"$work/log/tree/1" >"$work/log/tree/2" >"$work/log/tree/3"
    candidate "$work"/log/?
    shim KILL_AT=4
    # The subshell keeps the shell's own word on the signal out of the log.
    ("${wrapper[@]}" "$bin" -v "$work"/log/? "$keep" >"$out/log" 2>&1) 2>/dev/null
    [ "$(ls "$work/log" | wc -l)" = 2 ] && [ "$(grep -c '^Deleted ' "$out/log")" = 4 ] ||
        fail "log of a stopped run: $(ls "$work/log" | tr '\n' ' '); $(cat "$out/log")"
    noshim
    rm -rf "$work/log"

    # A shutdown while a tree is removed: the walk stops at its next object,
    # unlogged, the tree gets back its time, and the next night decides as
    # if the run had never started: the oldest backup goes, half removed,
    # not the next one.
    n=$work/nights
    for i in 1 2 3 4 5 6; do mkdir -p "$n/b$i"; done
    for i in $(seq 100); do : >"$n/b1/$i"; done
    for i in 1 2 3 4 5 6; do set_time "$((now - (7 - i) * 86400 - 3600))" "$n/b$i"; done
    "$bin" -n -c 5 "$n"/b? >"$out/before"
    shim KILL_AT=50
    ("${wrapper[@]}" "$bin" -v -c 5 "$n"/b? >"$out/log" 2>&1) 2>/dev/null
    noshim
    left=$(ls "$n/b1" | wc -l)
    [ "$left" -gt 0 ] && [ "$left" -lt 100 ] && [ ! -s "$out/log" ] &&
        [ "$("$treetool" mtime "$n/b1")" = "$((now - 6 * 86400 - 3600))" ] ||
        fail "stopped inside a tree: $left left, $(cat "$out/log")"
    check 0 "$(cat "$out/before")$nl" "" -n -c 5 "$n"/b?
    rm -rf "$n"
fi

# Attacks from above the operand, by a user who owns a directory on the way
# while root runs agetrim: alice (nobody) owns h/alice and everything in it;
# victim (root's) holds what a redirected removal would reach.
hostile_tree() {
    h=$work/hostile
    rm -rf "$h" "$work/victim"
    mkdir -p "$h/alice/daily/etc/sub" "$h/alice/a/b/etc" "$work/victim/etc" "$work/victim/b/etc"
    : >"$h/alice/daily/etc/sub/f" >"$work/victim/etc/f" >"$work/victim/b/etc/f"
    candidate "$h/alice/daily/etc" "$h/alice/a/b/etc" "$work/victim/etc" "$work/victim/b/etc"
    chown -R 65534:65534 "$h/alice"
}
victim_intact() { [ "$(listing "$work/victim")" = ". ./b ./b/etc ./b/etc/f ./etc ./etc/f " ]; }
refused() { printf "%s: remove(%s): Operation not permitted\n" "$bin" "$1"; }
why=
[ "$(id -u)" = 0 ] || why="needs root to run agetrim as root against another user"
if ! group hostile; then
    :
elif [ -n "$why" ]; then
    skip hostile "$why"
else
    # The operand's parent, then its grandparent, swapped for alice's link
    # to the victim once the entry list is made.
    hostile_tree
    shim SWAP_AT=openat SWAP_DIR="$h/alice/daily" SWAP_TARGET="$work/victim" SWAP_OWNER=65534:65534
    check 3 "" "$(refused "$h/alice/daily/etc")$nl" "$h/alice/daily/etc" "$keep"
    shim SWAP_AT=openat SWAP_DIR="$h/alice/a" SWAP_TARGET="$work/victim" SWAP_OWNER=65534:65534
    check 3 "" "$(refused "$h/alice/a/b/etc")$nl" "$h/alice/a/b/etc" "$keep"
    noshim
    victim_intact || fail "a swapped ancestor led outside: $(listing "$work/victim")"

    # Root's own link moved into alice's directory, and alice's link with an
    # absolute target: both would let alice choose where it leads.
    hostile_tree
    ln -s "$work/victim" "$h/alice/rootlink"
    ln -s "$h/alice/daily" "$h/alice/absolute" && chown -h 65534:65534 "$h/alice/absolute"
    check 3 "" "$(refused "$h/alice/rootlink/etc")$nl" "$h/alice/rootlink/etc" "$keep"
    check 3 "" "$(refused "$h/alice/absolute/etc")$nl" "$h/alice/absolute/etc" "$keep"
    victim_intact || fail "a link in alice's directory led outside: $(listing "$work/victim")"

    # Alice's relative link inside her tree and root's link to her tree are
    # followed.
    ln -s daily "$h/alice/current" && chown -h 65534:65534 "$h/alice/current"
    ln -s "$h/alice" "$work/admin"
    check 0 "Deleted $h/alice/current/etc$nl" "" -v "$h/alice/current/etc" "$keep"
    check 0 "Deleted $work/admin/a/b/etc$nl" "" -v "$work/admin/a/b/etc" "$keep"
    [ -e "$h/alice/daily/etc" ] || [ -e "$h/alice/a/b/etc" ] && fail "followed links: $(listing "$h")"
    rm -f "$work/admin"
fi

# Alice exchanging her directory above the operand with her link to the
# victim, over and over, while root prunes: the removal never escapes.
trials=500
[ ${#memcheck[@]} -gt 0 ] && trials=20
if ! group hostile_race; then
    :
elif [ -n "$why" ]; then
    skip hostile_race "$why"
else
    escapes=0 removed=0
    for run in $(seq "$trials"); do
        hostile_tree
        ln -s "$work/victim" "$h/alice/evil" && chown -h 65534:65534 "$h/alice/evil"
        rm -f "$out/racer"
        "$treetool" as 65534 65534 "$treetool" exchange "$h/alice/daily" "$h/alice/evil" >"$out/racer" &
        racer=$!
        wait_for_racer || break
        "${wrapper[@]}" "$bin" "$h/alice/daily/etc" "$keep" >/dev/null 2>&1
        status=$?
        kill "$racer"
        wait "$racer" 2>/dev/null
        victim_intact || escapes=$((escapes + 1))
        # A run that says it removed the candidate did: the directory, under
        # whichever of the two names the racer left it, holds it no more.
        if [ "$status" = 0 ]; then
            removed=$((removed + 1))
            real=$h/alice/daily
            [ -L "$real" ] && real=$h/alice/evil
            [ -e "$real/etc" ] && fail "trial $run said it removed the candidate, which is still there"
        fi
    done
    echo "exchange race: $trials trials, $removed removals, $escapes escapes"
    [ "$escapes" = 0 ] || fail "the removal escaped in $escapes of $trials trials"
    [ "$removed" -gt 0 ] || fail "no trial removed the candidate"
fi

# Another process exchanging a subdirectory and a link to the outside over
# and over (atomically where the system can): nothing outside is ever
# removed, whatever each run ends with.
if group race; then
    removed=0
    for run in $(seq "$races"); do
        mkdir -p "$work/race/sub/inner"
        : >"$work/race/sub/f" >"$work/race/sub/inner/g"
        # Every fourth tree large enough to be shared out among walks.
        [ $((run % 4)) = 0 ] && filler "$work/race/sub" && filler "$work/race"
        ln -s "$work/outside" "$work/race/link"
        candidate "$work/race"
        rm -f "$out/racer"
        "$treetool" exchange "$work/race/sub" "$work/race/link" >"$out/racer" &
        racer=$!
        # The racer says when it runs; agetrim starts only then.
        wait_for_racer || break
        "${wrapper[@]}" "$bin" "$work/race" "$keep" >/dev/null 2>&1
        status=$?
        kill "$racer"
        wait "$racer" 2>/dev/null
        # A run that says it removed the candidate did.
        if [ "$status" = 0 ]; then
            removed=$((removed + 1))
            [ -e "$work/race" ] && fail "run $run said it removed the tree, which is still there"
        fi
        rm -rf "$work/race"
    done
    echo "exchange race: $races runs, $removed removals"
    [ "$(listing "$work/outside")" = ". ./precious " ] || fail "the exchange race reached outside the tree"
    [ "$removed" -gt 0 ] || fail "no run removed the candidate"
fi

# Mounts inside a tree are neither entered nor removed: that entry stays,
# and the entries after it are removed.
why=$(mounts_unavailable)
if ! group mounts; then
    :
elif [ -n "$why" ]; then
    skip mounts "$why"
else
    m=$work/mounts
    mkdir -p "$m/tmpfs/mnt" "$m/bind/mnt" "$m/plain/sub" "$m/kept/sub" "$m/point"
    mount -t tmpfs tmpfs "$m/tmpfs/mnt" && : >"$m/tmpfs/mnt/f"
    bind_mount "$work/outside" "$m/bind/mnt"
    # An operand that is itself a mount point, a kept tree's subdirectory
    # seen again: it fails before anything that the mount shows is touched.
    : >"$m/kept/sub/f" && bind_mount "$m/kept/sub" "$m/point"
    set_time "$((now - 3500))" "$m/tmpfs"
    set_time "$((now - 3400))" "$m/bind"
    set_time "$((now - 3300))" "$m/plain"
    set_time "$((now - 3200))" "$m/point"
    "${wrapper[@]}" "$bin" "$m/tmpfs" "$m/bind" "$m/plain" "$m/point" "$keep" >"$out/out" 2>"$out/err"
    status=$?
    [ "$status" = 3 ] && [[ "$(cat "$out/err")" == "$bin: remove($m/tmpfs/mnt): "*"$nl$bin: remove($m/bind/mnt): "*"$nl$bin: remove($m/point): Is a mount point" ]] ||
        fail "mounts: status $status, $(cat "$out/err")"
    [ "$(listing "$m")" = ". ./bind ./bind/mnt ./bind/mnt/precious ./kept ./kept/sub ./kept/sub/f ./point ./point/f ./tmpfs ./tmpfs/mnt ./tmpfs/mnt/f " ] ||
        fail "mounts: $(listing "$m")"
    umount "$m/tmpfs/mnt" "$m/bind/mnt" "$m/point"
fi

# A large tree is removed by several walks where the process may run on
# more than one CPU, and by one where it is pinned to one; a failure inside
# stops the entry once, the entries after it still go; a signal stops
# every walk.
if ! group parallel; then
    :
elif [ ! -d /proc/self/task ]; then
    skip parallel "needs /proc/self/task to count a process's threads"
else
    t=$work/big
    threads() { cat "$out/threads" 2>/dev/null || echo 0; }
    if [ -n "$pin" ]; then
        mkdir "$t" && filler "$t" && candidate "$t"
        rm -f "$out/threads"
        shim THREADS_FILE="$out/threads"
        wrapper=($pin "${wrapper[@]}")
        check 0 "Deleted $t$nl" "" -v "$t" "$keep"
        noshim
        [ "$(threads)" = 1 ] || fail "a pinned run had $(threads) threads"
    fi
    # A directory kept open by the walks' first reading, which cannot be
    # removed from one that only root may write in (as another user): the
    # first failure is said, pinned and not.
    if [ "$(id -u)" = 0 ]; then
        for p in "$pin" ""; do
            mkdir -p "$t/ro/sub" && : >"$t/ro/sub/f" && chmod 555 "$t/ro" && chown -R 65534:65534 "$t" &&
                candidate "$t"
            $p "$treetool" as 65534 65534 "$bin" "$t" "$keep" >"$out/out" 2>&1
            [ "$(cat "$out/out")" = "$bin: remove($t/ro/sub): Permission denied" ] ||
                fail "a directory that cannot be removed ${p:+($p)}: $(cat "$out/out")"
            chmod 755 "$t/ro" && rm -rf "$t"
        done
    fi
    if [ "$(cpus)" -ge 2 ]; then
        mkdir "$t" && filler "$t" && candidate "$t"
        rm -f "$out/threads"
        shim THREADS_FILE="$out/threads"
        check 0 "Deleted $t$nl" "" -v "$t" "$keep"
        [ "$(threads)" -ge 2 ] || fail "a run on $(cpus) CPUs had $(threads) threads"
        # The 700th removal fails, with the walks shared out.
        mkdir "$t" "$work/later" && filler "$t" && candidate "$t" && set_time "$((now - 1800))" "$work/later"
        rm -f "$out/threads"
        shim THREADS_FILE="$out/threads" FAIL_CALL=unlinkat FAIL_NTH=700
        "${wrapper[@]}" "$bin" -v "$t" "$work/later" "$keep" >"$out/out" 2>"$out/err"
        status=$?
        [ "$status" = 3 ] && [ "$(wc -l <"$out/err")" = 1 ] && grep -q "^$bin: remove($t/fill[1-8]/[0-9]*): Input/output error\$" "$out/err" &&
            [ "$(cat "$out/out")" = "Deleted $work/later" ] && [ -d "$t" ] && [ "$(threads)" -ge 2 ] ||
            fail "a failure in a shared tree: status $status, $(threads) threads, $(cat "$out/out" "$out/err")"
        rm -rf "$t"
        # SIGTERM at the 700th removal ends every walk: the tree stays,
        # unlogged (not under valgrind, whose report on a killed process
        # would be the output).
        mkdir "$t" && filler "$t" && set_time "$((now - 3600)).987654321" "$t"
        (env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$shim" KILL_AT=700 \
            "$bin" -v "$t" "$keep" >"$out/out" 2>&1) 2>/dev/null
        status=$?
        noshim
        [ "$status" = 143 ] && [ ! -s "$out/out" ] && [ -d "$t" ] &&
            [ "$("$treetool" mtime "$t")" = "$((now - 3600)).987654321" ] ||
            fail "a signal in a shared tree: status $status, $(cat "$out/out"), dated $("$treetool" mtime "$t")"
        rm -rf "$t"
    else
        skip parallel "needs two CPUs to share a tree out"
    fi
fi

finish
