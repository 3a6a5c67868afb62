#!/bin/bash
# Faults from below: a read-only file system, an immutable file, I/O errors
# injected by the preload shim, no free descriptors and no memory (one group
# each: readonly, immutable, inject, descriptors, memory). Each must end
# with its message and status (never 0, never a signal). An entry that
# cannot be removed stays, with its time as listed, and the entries after it
# are still removed.
set -u
want_mounts=1
. "$(dirname "$0")/lib.sh"
# In a sanitized build, LeakSanitizer cannot work without a free
# descriptor; leaks are checked by the rest of the suite.
export ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}

# expect STATUS STDERR TREE... -- ARGS...: run agetrim and check that it
# failed as expected and that every TREE is still there.
expect() {
    local want_status=$1 want_err=$2 trees=() status
    shift 2
    while [ "$1" != -- ]; do trees+=("$1"); shift; done
    shift
    "$@" >"$out/out" 2>"$out/err"
    status=$?
    if [ "$status" != "$want_status" ] || [ "$(cat "$out/err")" != "$want_err" ]; then
        fail "${*:1:6}: status $status, wanted $want_status; stderr: $(head -c 300 "$out/err")"
    fi
    for t in "${trees[@]}"; do
        [ -e "$t" ] || fail "${*:1:6}: $t was removed"
    done
}

# tree NAME: a directory with a file and a subdirectory, made a candidate.
tree() {
    mkdir -p "$1/sub" && : >"$1/file" >"$1/sub/file"
    set_time "$((now - 3600))" "$1"
}
keep=$work/keep
: >"$keep"
set_time "$((now - 7200))" "$keep"
# later is deleted after tree (it is newer): a failure on tree must not
# spare it. A plain file, it can be removed under every fault below.
later=$work/later
set_time "$((now - 1800))" "$later"
# gone PATH...: every PATH was removed.
gone() {
    for p in "$@"; do
        [ ! -e "$p" ] || fail "$p was not removed"
    done
}
# listed_time TIME PATH: PATH's modification time is TIME.
listed_time() {
    local t
    t=$("$treetool" mtime "$2")
    [ "$t" = "$1" ] || fail "$2 has the time $t, not the listed $1"
}

# I/O errors reading a directory, removing, examining an operand and
# measuring free space: later is removed all the same, and the entry that
# failed keeps its time although objects in it went.
if group inject; then
    inject() {
        env ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
            LD_PRELOAD="$shim" FAIL_CALL="$1" "$bin" "${@:2}"
    }
    tree "$work/t"
    expect 3 "$bin: nftw($work/t): Input/output error" "$work/t/file" -- \
        inject readdir "$later" "$work/t" "$keep"
    gone "$later"
    # The same deep in a tree large enough to be shared out among walks.
    rm -rf "$work/t" && tree "$work/t" && filler "$work/t" && set_time "$((now - 3600))" "$work/t"
    set_time "$((now - 1800))" "$later"
    FAIL_NTH=700 expect 3 "$bin: nftw($work/t): Input/output error" "$work/t" -- \
        inject readdir "$later" "$work/t" "$keep"
    gone "$later"
    listed_time "$((now - 3600))" "$work/t"
    # The second of three removals fails: the first one changed flat, which
    # gets its time back to the nanosecond.
    mkdir "$work/flat" && : >"$work/flat/1" >"$work/flat/2" && set_time "$((now - 3600)).123456789" "$work/flat"
    set_time "$((now - 1800))" "$later"
    FAIL_NTH=2 inject unlinkat "$later" "$work/flat" "$keep" >"$out/out" 2>"$out/err"
    status=$?
    left=$(ls "$work/flat")
    [ "$status" = 3 ] && [ "$(cat "$out/err")" = "$bin: remove($work/flat/$left): Input/output error" ] ||
        fail "the second removal failing: status $status, $(cat "$out/err")"
    gone "$later"
    listed_time "$((now - 3600)).123456789" "$work/flat"
    expect 3 "$bin: statsvfs($work/t): Input/output error" "$work/t" -- \
        inject statvfs -S 1k "$work/t"
    # Each operand that cannot be examined is left out with its message.
    expect 3 "$bin: stat($work/t): Input/output error$nl$bin: stat($keep): Input/output error" "$work/t" -- \
        inject stat "$work/t" "$keep"
fi

# No descriptor left for a subdirectory: standard input, output and error,
# the operand's parent and the operand fill a table of five.
if group descriptors; then
    tree "$work/t"
    expect 3 "$bin: nftw($work/t): Too many open files" "$work/t/sub/file" -- \
        bash -c 'ulimit -n 5 && exec "$@" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-' - \
        "$bin" "$later" "$work/t" "$keep"
    gone "$later"
    # A large tree under a low limit: as many walks as the descriptors allow.
    rm -rf "$work/t" && tree "$work/t" && filler "$work/t"
    expect 0 "" -- bash -c 'ulimit -n 10 && exec "$@"' - "$bin" "$work/t" "$keep"
    gone "$work/t"
fi

# No memory: a Gaussian schedule of two billion intervals, each two days
# wide, stops the run before anything is removed; a tree 200,000
# directories wide, read a batch at a time, goes within the same limit. A
# sanitized build cannot start under an address-space limit, so that build
# skips the case.
if ! group memory; then
    :
elif (ulimit -v 60000 && "$bin" -p -c 1 >/dev/null 2>&1); then
    tree "$work/t"
    expect 2 "$bin: Out of memory" "$work/t/sub/file" "$later" -- bash -c 'ulimit -v 60000 && exec "$@"' - \
        "$bin" -c 2147483647 -g 2.5e9 "$later" "$work/t" "$keep"
    # On a tmpfs of its own where it can, which makes and removes it fast.
    mkdir "$work/m" && { [ -n "$(mounts_unavailable)" ] || mount -t tmpfs -o size=256m tmpfs "$work/m"; }
    mkdir "$work/m/wide" && "$treetool" wide "$work/m/wide" 200000 && set_time "$((now - 3600))" "$work/m/wide"
    expect 0 "" -- bash -c 'ulimit -v 60000 && exec "$@"' - "$bin" "$work/m/wide" "$keep"
    gone "$work/m/wide"
    umount "$work/m" 2>/dev/null
    # Memory that runs out in the walks that share a tree: one walk
    # finishes it.
    if [ "$(cpus)" -ge 2 ] && [ "$(uname)" = Linux ]; then
        rm -rf "$work/t" && tree "$work/t" && filler "$work/t" && filler "$work/t/sub"
        rm -f "$out/threads"
        expect 0 "" -- env LD_PRELOAD="$shim" THREAD_MALLOC_FAILS=1 THREADS_FILE="$out/threads" \
            "$bin" "$work/t" "$keep"
        gone "$work/t"
        [ "$(cat "$out/threads" 2>/dev/null)" -ge 2 ] 2>/dev/null || fail "the tree was never shared out"
        # And then in the one walk that finishes it, every second allocation
        # failing from the 200th removal on: the entry ends with its time
        # back, and the next one is tried.
        tree "$work/t" && filler "$work/t" && set_time "$((now - 3600))" "$work/t" && set_time "$((now - 1800))" "$later"
        env LD_PRELOAD="$shim" MALLOC_FAIL_AFTER=200 "$bin" "$later" "$work/t" "$keep" >"$out/out" 2>&1
        status=$?
        [ "$status" = 3 ] && [ "$(head -n 1 "$out/out")" = "$bin: nftw($work/t): Cannot allocate memory" ] &&
            { [ ! -e "$later" ] || grep -q "($later)" "$out/out"; } ||
            fail "memory running out in the last walk: status $status, $(cat "$out/out")"
        listed_time "$((now - 3600))" "$work/t"
        rm -rf "$work/t" "$later"
    fi
else
    skip memory "this build cannot start under an address-space limit (sanitizers reserve more)"
fi

# A read-only file system: a read-only bind mount over a tree.
why=$(mounts_unavailable)
if ! group readonly; then
    :
elif [ -n "$why" ]; then
    skip readonly "$why"
else
    # The tree in a folder seen again read-only at ro.
    tree "$work/rosource/t"
    mkdir "$work/ro"
    bind_mount -r "$work/rosource" "$work/ro"
    expect 3 "$bin: remove($work/ro/t/sub/file): Read-only file system" "$work/ro/t/file" -- \
        "$bin" "$later" "$work/ro/t" "$keep"
    gone "$later"
    umount "$work/ro"
fi

# An immutable file, where the file system of the temporary folder keeps
# the flag (tmpfs does not; ext4, UFS and ZFS do).
if group immutable; then
    disk=$(mktemp -d "${TMPDIR:-/var/tmp}/agetrim-faults.XXXXXX")
    mkdir -p "$disk/imm/sub"
    : >"$disk/imm/sub/locked"
    if ! "$treetool" immutable on "$disk/imm/sub/locked" 2>"$out/imm"; then
        skip immutable "no immutable file in ${TMPDIR:-/var/tmp}: $(cat "$out/imm")"
    else
        # The oldest of three candidates holds it; the two others go. What
        # went of it before the failure must not make it look new. Enough
        # files at its top that the walks are shared out before any of its
        # directories is entered.
        filler "$disk/imm" && for f in $(seq 520); do : >"$disk/imm/$f"; done
        set_time "$((now - 3600))" "$disk/imm"
        tree "$work/t" && set_time "$((now - 2700))" "$work/t"
        expect 3 "$bin: remove($disk/imm/sub/locked): Operation not permitted" "$disk/imm/sub/locked" \
            -- "$bin" "$later" "$work/t" "$disk/imm" "$keep"
        gone "$later" "$work/t"
        listed_time "$((now - 3600))" "$disk/imm"
        "$treetool" immutable off "$disk/imm/sub/locked"
        # A file in an append-only directory: the same first failure, on
        # one CPU and on all.
        mkdir -p "$disk/ap/sub" && : >"$disk/ap/sub/f" && "$treetool" immutable append "$disk/ap/sub"
        for p in "$pin" ""; do
            set_time "$((now - 3600))" "$disk/ap"
            expect 3 "$bin: remove($disk/ap/sub/f): Operation not permitted" "$disk/ap/sub/f" -- \
                $p "$bin" "$disk/ap" "$keep"
        done
        "$treetool" immutable off "$disk/ap/sub"
    fi
    rm -rf "$disk"
fi

finish
