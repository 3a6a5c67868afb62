#!/bin/bash
# End-to-end removal on real file systems, each loop-mounted from an image
# of its own: the free-space policy where space is freed late (groups
# space_ext4, space_xfs, space_btrfs), and btrfs snapshots (group
# subvolumes). A group is skipped where its mkfs or loop devices are
# missing, or without root.
set -u
want_mounts=1
. "$(dirname "$0")/lib.sh"
exchanges=100
# Under valgrind everything is some 50 times slower.
[ ${#memcheck[@]} -gt 0 ] && exchanges=10

# loop_unavailable TYPE: why a TYPE file system cannot be loop-mounted here,
# or nothing when it can.
loop_unavailable() {
    local why
    why=$(mounts_unavailable)
    if [ -n "$why" ]; then
        echo "$why"
    elif ! command -v "mkfs.$1" >/dev/null; then
        echo "needs mkfs.$1 to make a $1 file system"
    elif ! losetup -f >/dev/null 2>&1; then
        echo "needs a free loop device"
    fi
}

# loop_fs TYPE MiB DIR: a fresh TYPE file system of that size mounted on DIR,
# from a sparse image in the scratch folder; it goes with the folder.
loop_fs() {
    local image=$3.img
    mkdir -p "$3" && truncate -s "$2M" "$image" && "mkfs.$1" -q "$image" >"$out/mkfs" 2>&1 &&
        mount -o loop "$image" "$3" && chmod 755 "$3" && mounted+=("$3")
}
mounted=()
swapped=
cleanup() {
    local m
    [ -z "$swapped" ] || swapoff "$swapped"
    for m in "${mounted[@]}"; do umount -R "$m" 2>/dev/null; done
    rm -rf "$work"
}

# free DIR: the bytes available to unprivileged users on DIR's file system.
free() { "$treetool" fsinfo "$1" | { read -r unit count _ && echo $((unit * count)); }; }
# backups DIR KIND: five backups b1 (oldest) to b5, one a day, each holding
# 60 MiB; KIND is dir or subvolume.
backups() {
    local i
    for i in 1 2 3 4 5; do
        if [ "$2" = subvolume ]; then
            btrfs -q subvolume create "$1/b$i" >/dev/null
        else
            mkdir "$1/b$i"
        fi
        head -c $((60 << 20)) /dev/zero >"$1/b$i/data"
        set_time "$((now - (6 - i) * 86400 - 3600))" "$1/b$i"
    done
    sync
}

# -S where deleting the oldest of five 60 MiB backups is enough: exactly
# that one goes, also where the file system frees space late, and where the
# backups are subvolumes of a user who prunes them (OWNER user), which
# user_subvol_rm_allowed lets that user delete, and on xfs, which a user
# cannot ask to finish freeing, directories of a user. No file system here
# needs a flush, which would write back what other programs are writing.
space() {
    local type=$1 size=$2 kind=$3 owner=${4:-} dir=$work/$1-$3${4:-} need
    loop_fs "$type" "$size" "$dir" || { fail "$type: cannot make or mount it: $(cat "$out/mkfs")"; return; }
    backups "$dir" "$kind"
    if [ -n "$owner" ]; then
        chown -R 65534:65534 "$dir" &&
            { [ "$type" != btrfs ] || mount -o remount,user_subvol_rm_allowed "$dir"; }
    fi
    need=$(($(free "$dir") + (30 << 20)))
    : >"$work/flushes" && chmod 666 "$work/flushes"
    # Each probe says its entry, 0 (no candidate) and whether it is enough.
    (cd "$dir" && shim FLUSHES_FILE="$work/flushes" &&
        { [ -z "$owner" ] || wrapper=("${wrapper[@]:0:4}" "$treetool" as 65534 65534); } &&
        check 0 "Deleted b1$nl" "b1 0 0${nl}b2 0 0${nl}b3 0 0${nl}b4 0 0${nl}b1 0 0${nl}b2 0 1$nl" \
            -v -Y -S "$need" b1 b2 b3 b4 b5) || failures=$((failures + 1))
    [ ! -s "$work/flushes" ] || fail "$type $kind $owner: flushed: $(tr '\n' ' ' <"$work/flushes")"
    [ "$(ls "$dir" | grep -v lost+found)" = "$(printf 'b2\nb3\nb4\nb5')" ] ||
        fail "$type $kind $owner: left $(ls "$dir" | tr '\n' ' ')"
}

# A deleted subvolume that btrfs does not drop, a file in it held open: the
# wait for it is given up once, said in a line, and never made again, also
# by a user who prunes subvolumes of its own (OWNER user), whose wait holds
# nothing that a later deletion removes. The shim's clock runs fast, so that
# the minute of the wait passes in seconds.
held() {
    local owner=${1:-} dir=$work/held${1:-} need
    loop_fs btrfs 1024 "$dir" || { fail "btrfs: cannot make or mount it: $(cat "$out/mkfs")"; return; }
    backups "$dir" subvolume
    if [ -n "$owner" ]; then
        chown -R 65534:65534 "$dir" && mount -o remount,user_subvol_rm_allowed "$dir"
    fi
    need=$(($(free "$dir") + (30 << 20)))
    exec 7<"$dir/b1/data"
    (cd "$dir" && shim FAKE_NOW="$now" FAKE_NOW_STEP=5 &&
        # As the user, the shim's settings kept, without valgrind, whose
        # logs only root may write.
        { [ -z "$owner" ] || wrapper=("${wrapper[@]:0:5}" "$treetool" as 65534 65534); } &&
        check 0 "Deleted b1${nl}Deleted b2$nl" "b1 0 0${nl}b2 0 0${nl}b3 0 0${nl}b4 0 0${nl}b1 0 0${nl}$bin: the space of subvolume b1 was not seen freed in 60 seconds${nl}b2 0 0${nl}b3 0 1$nl" \
            -v -Y -S "$need" b1 b2 b3 b4 b5) || failures=$((failures + 1))
    exec 7<&-
}

for type in ext4 xfs btrfs; do
    group "space_$type" || continue
    why=$(loop_unavailable "$type")
    if [ -n "$why" ]; then
        skip "space_$type" "$why"
        continue
    fi
    case $type in
    ext4) space ext4 512 dir ;;
    xfs) space xfs 600 dir && space xfs 600 dir user ;;
    btrfs) space btrfs 1024 dir && space btrfs 1024 subvolume && space btrfs 1024 subvolume user && held && held user ;;
    esac
done

# btrfs snapshots are deleted as subvolumes, read-only ones included; one
# that holds the placeholder of a nested subvolume is pruned; a nested
# subvolume with files and a mount inside a backup stay, and the entries
# after them go.
why=$(loop_unavailable btrfs)
if ! group subvolumes; then
    :
elif [ -n "$why" ]; then
    skip subvolumes "$why"
else
    b=$work/btrfs
    loop_fs btrfs 1024 "$b" || fail "btrfs: cannot make or mount it: $(cat "$out/mkfs")"
    btrfs -q subvolume create "$b/source" && mkdir -p "$b/source/etc" && : >"$b/source/etc/f"
    btrfs -q subvolume create "$b/source/nested" && : >"$b/source/nested/f"
    mkdir "$b/snapshots"
    names=()
    for d in 4 3 2 1; do
        name=$(utc_date "$((now - d * 86400))" %Y-%m-%d)
        names+=("$name")
        btrfs -q subvolume snapshot $([ $((d % 2)) = 0 ] && echo -r) "$b/source" "$b/snapshots/$name" >/dev/null
    done
    # The plain recipe, as root: the two oldest go, one of them read-only.
    (cd "$b/snapshots" && check 0 "Deleted ${names[0]}${nl}Deleted ${names[1]}$nl" "" \
        -v -Y -t %Y-%m-%d -c 2 -- 20*) || failures=$((failures + 1))
    # A file system sync wakes the cleaner, which otherwise waits for the
    # next commit.
    btrfs filesystem sync "$b" >/dev/null && btrfs subvolume sync "$b" >/dev/null 2>&1
    btrfs subvolume list "$b" | grep -q -e "${names[0]}" -e "${names[1]}" &&
        fail "snapshots left: $(btrfs subvolume list "$b")"

    # A user who may not delete subvolumes prunes a snapshot of its own by
    # the walk: the placeholder of the nested subvolume goes with it.
    chown -R 65534:65534 "$b/snapshots/${names[3]}" && chown 65534:65534 "$b/snapshots"
    "$treetool" touch "$now" "$b/snapshots/new" && chown 65534:65534 "$b/snapshots/new"
    "$treetool" as 65534 65534 "$bin" -v -c 1 "$b/snapshots/${names[3]}" "$b/snapshots/new" \
        >"$out/out" 2>"$out/err"
    status=$?
    [ "$status" = 0 ] && [ "$(cat "$out/out")" = "Deleted $b/snapshots/${names[3]}" ] ||
        fail "placeholder: status $status, $(cat "$out/out" "$out/err")"

    # A nested subvolume with files in one backup goes with it; a mount in
    # the next stays, and the newest candidate goes.
    mkdir -p "$b/daily/b1" "$b/daily/b2/mnt" "$b/daily/b3/sub"
    btrfs -q subvolume create "$b/daily/b1/nested" && : >"$b/daily/b1/nested/f"
    mount -t tmpfs tmpfs "$b/daily/b2/mnt" && : >"$b/daily/b2/mnt/f" && mounted=("$b/daily/b2/mnt" "${mounted[@]}")
    set_time "$((now - 7200))" "$b/daily/keep"
    set_time "$((now - 3500))" "$b/daily/b1"
    set_time "$((now - 3400))" "$b/daily/b2"
    set_time "$((now - 3300))" "$b/daily/b3"
    "$bin" "$b/daily/b1" "$b/daily/b2" "$b/daily/b3" "$b/daily/keep" >"$out/out" 2>"$out/err"
    status=$?
    [ "$status" = 3 ] && [ "$(sed 's/): .*//' "$out/err")" = "$bin: remove($b/daily/b2/mnt" ] ||
        fail "nested and mounted: status $status, $(cat "$out/err")"
    [ ! -e "$b/daily/b1" ] && [ -e "$b/daily/b2/mnt/f" ] && [ ! -e "$b/daily/b3" ] ||
        fail "nested and mounted: $(cd "$b/daily" && find . | sort | tr '\n' ' ')"

    # One operand of 64 directories, each holding a nested subvolume, shared
    # out among walks: each subvolume goes whole, from whichever walk meets
    # it (a ThreadSanitizer build checks the list of those deleted).
    mkdir "$b/many" && for i in $(seq 64); do
        mkdir "$b/many/d$i" && btrfs -q subvolume create "$b/many/d$i/s" &&
            for j in $(seq 10); do : >"$b/many/d$i/f$j"; done
    done
    set_time "$((now - 3600))" "$b/many" && set_time "$((now - 7200))" "$b/manykeep"
    check 0 "" "" "$b/many" "$b/manykeep"
    [ ! -e "$b/many" ] || fail "64 nested subvolumes: $(ls "$b/many" | wc -l) left"

    # Snapshots kept as N/snapshot, read-only, beside N/info.xml in plain
    # numbered directories, the operands: the two oldest go whole.
    mkdir "$b/numbered"
    for n in 1 2 3 4; do
        mkdir "$b/numbered/$n" && : >"$b/numbered/$n/info.xml"
        btrfs -q subvolume snapshot -r "$b/source" "$b/numbered/$n/snapshot" >/dev/null
        set_time "$((now - (5 - n) * 86400 - 3600))" "$b/numbered/$n"
    done
    (cd "$b/numbered" && check 0 "Deleted 1${nl}Deleted 2$nl" "" -v -c 2 1 2 3 4) || failures=$((failures + 1))
    [ "$(ls "$b/numbered" | tr '\n' ' ')" = "3 4 " ] && [ -e "$b/numbered/3/snapshot/etc/f" ] ||
        fail "numbered snapshots: $(ls "$b/numbered" | tr '\n' ' ')"

    # A subvolume mounted at another place is never deleted, given as an
    # operand or nested in one.
    source=$(findmnt -n -o SOURCE "$b")
    mkdir -p "$b/elsewhere/plain" "$work/at1" "$work/at2"
    btrfs -q subvolume create "$b/elsewhere/whole" && : >"$b/elsewhere/whole/f"
    btrfs -q subvolume create "$b/elsewhere/plain/nested" && : >"$b/elsewhere/plain/nested/f"
    mount -o subvol=elsewhere/whole "$source" "$work/at1" && mounted=("$work/at1" "${mounted[@]}")
    mount -o subvol=elsewhere/plain/nested "$source" "$work/at2" && mounted=("$work/at2" "${mounted[@]}")
    set_time "$((now - 3600))" "$b/elsewhere/whole" "$b/elsewhere/plain" && set_time "$((now - 7200))" "$b/elsewhere/keep"
    (cd "$b/elsewhere" && check 3 "" "$bin: remove(plain/nested): Subvolume mounted at another place$nl$bin: remove(whole): Subvolume mounted at another place$nl" \
        whole plain keep) || failures=$((failures + 1))
    umount "$work/at1" "$work/at2"
    [ -e "$b/elsewhere/whole/f" ] && [ -e "$b/elsewhere/plain/nested/f" ] ||
        fail "a subvolume mounted elsewhere was deleted"

    # What a mount shows or the kernel keeps is never deleted: each entry is
    # a three-day-old subvolume of 50 files, pruned against a kept one, and
    # fails with its message (the path that failed, and why) untouched.
    r=$b/refused
    mkdir "$r" && set_time "$((now - 7200))" "$r/keep"
    # subvolume NAME: makes it.
    subvolume() {
        btrfs -q subvolume create "$r/$1" && for i in $(seq 50); do : >"$r/$1/f$i"; done &&
            set_time "$((now - 3 * 86400))" "$r/$1"
    }
    # untouched NAME FAILED WHY: the check.
    untouched() {
        (cd "$r" && check 3 "" "$bin: remove($2): $3$nl" -c 1 "$1" keep) || failures=$((failures + 1))
        [ "$(ls "$r/$1" | grep -c '^f')" = 50 ] || fail "$1: $(ls "$r/$1" | grep -c '^f') files left"
    }
    # Mounted with subvol= where it lies.
    subvolume lies && mount -o subvol=refused/lies "$source" "$r/lies" && mounted=("$r/lies" "${mounted[@]}")
    untouched lies lies "Is a mount point"
    # A tmpfs inside a snapshot, such as a chroot's run/: the walk stops
    # there, where its files would have been lost with it.
    btrfs -q subvolume create "$r/chroot" && mkdir "$r/chroot/run" && mount -t tmpfs tmpfs "$r/chroot/run" &&
        mounted=("$r/chroot/run" "${mounted[@]}") && : >"$r/chroot/run/pid" && set_time "$((now - 3 * 86400))" "$r/chroot"
    (cd "$r" && check 3 "" "$bin: remove(chroot/run): Device or resource busy$nl" -c 1 chroot keep) ||
        failures=$((failures + 1))
    [ -e "$r/chroot/run/pid" ] || fail "a tmpfs inside a snapshot was lost"
    # Mounted only in another mount namespace, as a container mounts it.
    if command -v unshare >/dev/null; then
        subvolume contained && mkdir -p "$work/container"
        unshare -m --propagation private sh -c "mount -o subvol=refused/contained $source $work/container && exec sleep 60" &
        container=$!
        for i in $(seq 100); do grep -q " $work/container " "/proc/$container/mountinfo" && break; sleep 0.1; done
        untouched contained contained "Subvolume mounted at another place"
        kill "$container"
    fi
    # Mounted under a second mount on the same mount point, and at a mount
    # point 4,075 characters long.
    subvolume hidden && mkdir "$work/hidden" && mount -o subvol=refused/hidden "$source" "$work/hidden" &&
        mount -t tmpfs tmpfs "$work/hidden" && mounted=("$work/hidden" "$work/hidden" "${mounted[@]}")
    untouched hidden hidden "Subvolume mounted at another place"
    long=$work/long
    while [ $((${#long} + 200)) -lt 4075 ]; do long=$long/$(printf 'd%.0s' $(seq 199)); done
    long=$long/$(printf 'e%.0s' $(seq $((4074 - ${#long}))))
    subvolume long && mkdir -p "$long" && mount -o subvol=refused/long "$source" "$long" && mounted=("$long" "${mounted[@]}")
    untouched long long "Subvolume mounted at another place"
    # The default subvolume, which the next boot mounts.
    subvolume default && btrfs -q subvolume set-default "$r/default"
    untouched default default "Default subvolume of its file system"
    btrfs -q subvolume set-default 5 "$b"
    # One holding a swap file in use.
    subvolume swap
    if btrfs filesystem mkswapfile -s 16m "$r/swap/swapfile" >/dev/null 2>&1 && swapon "$r/swap/swapfile" 2>/dev/null; then
        swapped=$r/swap/swapfile
        untouched swap swap "Subvolume holding an active swap file"
        swapoff "$swapped" && swapped=
    else
        echo "note: no swap file on btrfs here (btrfs-progs 6.1 and swapon), its case left out"
    fi
    # A snapshot that btrfs send is reading, blocked on a full pipe.
    subvolume sent && head -c 4m /dev/zero >"$r/sent/data" && btrfs property set "$r/sent" ro true
    btrfs send -q "$r/sent" | sleep 60 &
    reader=$!
    for i in $(seq 100); do grep -q pipe_write /proc/"$(pgrep -n -x btrfs)"/wchan 2>/dev/null && break; sleep 0.1; done
    untouched sent sent "Subvolume being sent"
    kill "$reader"
    wait

    # Names exchanged over and over during the deletion of a subvolume, in
    # a directory that another user can write in: the kept one survives.
    x=$b/exchanged
    mkdir "$x" && chown 65534:65534 "$x"
    survived=0
    for run in $(seq "$exchanges"); do
        btrfs -q subvolume create "$x/k" && : >"$x/k/kept" && set_time "$((now - 3600))" "$x/k"
        btrfs -q subvolume create "$x/c" && : >"$x/c/candidate" && set_time "$((now - 3 * 86400))" "$x/c"
        shim EXCHANGE_IN_IOCTL=1 EXCHANGE_AT="$x/c" EXCHANGE_WITH="$x/k"
        "${wrapper[@]}" "$bin" -c 1 "$x/k" "$x/c" >/dev/null 2>&1
        noshim
        [ -e "$x/k/kept" ] || [ -e "$x/c/kept" ] && survived=$((survived + 1))
        for v in "$x"/*; do btrfs -q subvolume delete "$v" >/dev/null 2>&1 || rm -rf "$v"; done
    done
    [ "$survived" = "$exchanges" ] || fail "the kept subvolume survived $survived of $exchanges exchanges"

    # Read-only snapshots of a user, pruned by that user, who may make them
    # writable: without user_subvol_rm_allowed by the walk, with it whole.
    u=$b/user
    mkdir "$u" && chown 65534:65534 "$u"
    btrfs -q subvolume create "$b/usersource" && mkdir "$b/usersource/etc" && : >"$b/usersource/etc/f"
    chown -R 65534:65534 "$b/usersource"
    for option in "" user_subvol_rm_allowed; do
        [ -z "$option" ] || mount -o "remount,$option" "$b"
        names=()
        for d in 3 2 1; do
            name=$(utc_date "$((now - d * 86400))" %Y-%m-%d)
            names+=("$name")
            btrfs -q subvolume snapshot -r "$b/usersource" "$u/$name" >/dev/null
        done
        (cd "$u" && wrapper=("$treetool" as 65534 65534) &&
            check 0 "Deleted ${names[0]}${nl}Deleted ${names[1]}$nl" "" -v -Y -t %Y-%m-%d -c 1 -- 20*) ||
            failures=$((failures + 1))
        [ "$(ls "$u")" = "${names[2]}" ] || fail "user's snapshots ${option:-without option}: $(ls "$u" | tr '\n' ' ')"
        btrfs -q subvolume delete "$u/${names[2]}" >/dev/null
    done
    # Their read-only default subvolume, which the kernel refuses to delete,
    # stays as it was.
    btrfs -q subvolume snapshot -r "$b/usersource" "$u/default" && btrfs -q subvolume set-default "$u/default"
    "$treetool" touch "$((now - 3600))" "$u/keep" && chown 65534:65534 "$u/keep"
    (cd "$u" && wrapper=("$treetool" as 65534 65534) &&
        check 3 "" "$bin: remove(default): Default subvolume, or one being sent$nl" -c 1 default keep) ||
        failures=$((failures + 1))
    [ -e "$u/default/etc/f" ] && [ "$(btrfs property get "$u/default" ro)" = ro=true ] ||
        fail "the user's default subvolume was changed"
    btrfs -q subvolume set-default 5 "$b"
fi

finish
