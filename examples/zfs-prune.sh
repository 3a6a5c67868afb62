#!/bin/sh
# Thins out the ZFS snapshots of one dataset, named as zfs-auto-snapshot
# and many cron recipes name them: DATASET@auto-YYYY-MM-DD_HH.MM. The names
# become dates, one agetrim run decides over all of them in date mode, and
# the dates it lists become names again, destroyed in as few zfs destroy
# calls as the limit on one argument allows.
# Usage: sh examples/zfs-prune.sh [-n] DATASET AGETRIM_OPTIONS...
#   -n  list the snapshots that would be destroyed, destroy nothing
# For example, from cron as root, with a PATH that holds zfs (Debian puts
# it in /usr/sbin, which cron's PATH, /usr/bin:/bin, lacks):
#   PATH=/usr/sbin:/usr/bin:/sbin:/bin
#   30 3 * * * sh /usr/share/doc/agetrim/examples/zfs-prune.sh tank/home -Y -g 90 -c 30
# A listing that fails ends the script with its status; so does agetrim,
# but for status 3, after the deletions.
set -eu
dry=
if [ "${1:-}" = -n ]; then
    dry=1
    shift
fi
dataset=$1
shift
# Word splitting only at line ends and no globbing, for the lists below.
set -f
IFS='
'
# The snapshots of the dataset itself, not of those below it; a name of
# another form is left alone. The listing is kept whole first, so that its
# failure ends the script, which a pipe would hide.
listed=$(zfs list -H -t snapshot -o name -d 1 "$dataset")
dates=$(printf '%s\n' "$listed" |
    sed -n "s#^$dataset@auto-\([0-9]*-[0-9]*-[0-9]*\)_\([0-9]*\)\.\([0-9]*\)\$#\1 \2:\3#p")
[ -n "$dates" ] || exit 0
# One run over all the dates, given on its standard input, however many.
# Status 3 says that some were left out (dated after the clock, say) and
# the rest decided without them: those still go, and the script ends with 3.
status=0
doomed=$(printf '%s\n' "$dates" | agetrim -d -n "$@" -- -) || status=$?
[ "$status" = 0 ] || [ "$status" = 3 ] || exit "$status"
# zfs destroy takes several snapshots of one dataset as DATASET@A,B,...; one
# argument may hold 128 KiB on Linux, so a call takes 100,000 bytes at most.
batch=
for date in $doomed; do
    time=${date#* }
    name=auto-${date% *}_${time%:*}.${time#*:}
    if [ -n "$dry" ]; then
        echo "$dataset@$name"
        continue
    fi
    if [ -n "$batch" ] && [ $((${#batch} + ${#name})) -ge 100000 ]; then
        zfs destroy "$dataset@$batch"
        batch=
    fi
    batch=${batch:+$batch,}$name
done
[ -z "$batch" ] || zfs destroy "$dataset@$batch"
exit "$status"
