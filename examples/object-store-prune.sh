#!/bin/sh
# Thins out backups kept as objects in a bucket, one object per backup,
# named by the ISO time it was made: PREFIX2026-12-11T03:00:00Z.tar.gz. The
# keys become dates (the T a blank: date mode would read the date alone),
# one agetrim run decides over all of them in date mode, and the dates it
# lists become keys again for deletion. Any store that rclone reaches.
# Usage: sh examples/object-store-prune.sh [-n] REMOTE:BUCKET/PREFIX AGETRIM_OPTIONS...
#   -n  say what would be deleted, delete nothing
# For example: sh examples/object-store-prune.sh s3:backups/db/ -Y -g 90 -c 30
set -eu
say=
if [ "${1:-}" = -n ]; then
    say=echo
    shift
fi
where=$1
shift
set -f
IFS='
'
# The keys below the prefix that have the form; others are left alone.
dates=$(rclone lsf --files-only "$where" |
    sed -n 's/^\([0-9]*-[0-9]*-[0-9]*\)T\([0-9]*:[0-9]*:[0-9]*\)Z\.tar\.gz$/\1 \2/p')
[ -n "$dates" ] || exit 0
# One run over all the dates, as its arguments: past the system's limit on
# arguments this fails instead of deciding on a part of them.
doomed=$(agetrim -d -n "$@" -- $dates)
for date in $doomed; do
    $say rclone deletefile "$where${date% *}T${date#* }Z.tar.gz"
done
