#!/bin/sh
# Thins out the ZFS snapshots of one dataset, named as zfs-auto-snapshot
# and many cron recipes name them: DATASET@auto-YYYY-MM-DD_HH.MM. The names
# become dates, one agetrim run decides over all of them in date mode, and
# the dates it lists become names again for zfs destroy.
# Usage: sh examples/zfs-prune.sh [-n] DATASET AGETRIM_OPTIONS...
#   -n  say what would be destroyed, destroy nothing
# For example, from cron as root:
#   sh /usr/share/doc/agetrim/examples/zfs-prune.sh tank/home -Y -g 90 -c 30
set -eu
say=
if [ "${1:-}" = -n ]; then
    say=echo
    shift
fi
dataset=$1
shift
# Word splitting only at line ends and no globbing, for the lists below.
set -f
IFS='
'
# The snapshots of the dataset itself, not of those below it; a name of
# another form is left alone.
dates=$(zfs list -H -t snapshot -o name -d 1 "$dataset" |
    sed -n "s#^$dataset@auto-\([0-9]*-[0-9]*-[0-9]*\)_\([0-9]*\)\.\([0-9]*\)\$#\1 \2:\3#p")
[ -n "$dates" ] || exit 0
# One run over all the dates, as its arguments: past the system's limit on
# arguments this fails instead of deciding on a part of them.
doomed=$(agetrim -d -n "$@" -- $dates)
for date in $doomed; do
    time=${date#* }
    $say zfs destroy "$dataset@auto-${date% *}_${time%:*}.${time#*:}"
done
