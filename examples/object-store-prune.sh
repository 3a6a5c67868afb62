#!/bin/sh
# Thins out backups kept as objects in a bucket, one object per backup,
# named by the ISO time it was made: PREFIX2026-12-11T03:00:00Z.tar.gz. The
# keys become dates (the T a blank: date mode would read the date alone),
# one agetrim run decides over all of them in date mode, and the dates it
# lists become keys again, deleted by one rclone call. Any store that
# rclone reaches.
# Usage: sh examples/object-store-prune.sh [-n] REMOTE:BUCKET/PREFIX AGETRIM_OPTIONS...
#   -n  list the objects that would be deleted, delete nothing
# For example: sh examples/object-store-prune.sh s3:backups/db/ -Y -g 90 -c 30
# From cron, rclone must be on the PATH (cron's is /usr/bin:/bin) and find
# its configuration (RCLONE_CONFIG, or the user's own). A listing that
# fails ends the script with its status; so does agetrim, but for status 3,
# after the deletions.
set -eu
dry=
if [ "${1:-}" = -n ]; then
    dry=1
    shift
fi
where=$1
shift
set -f
IFS='
'
# The keys below the prefix that have the form; others are left alone.
# The listing is kept whole first, so that its failure ends the script,
# which a pipe would hide.
listed=$(rclone lsf --files-only "$where")
dates=$(printf '%s\n' "$listed" |
    sed -n 's/^\([0-9]*-[0-9]*-[0-9]*\)T\([0-9]*:[0-9]*:[0-9]*\)Z\.tar\.gz$/\1 \2/p')
[ -n "$dates" ] || exit 0
# One run over all the dates, given on its standard input, however many.
# Status 3 says that some were left out (dated after the clock, say) and
# the rest decided without them: those still go, and the script ends with 3.
status=0
doomed=$(printf '%s\n' "$dates" | agetrim -d -n "$@" -- -) || status=$?
[ "$status" = 0 ] || [ "$status" = 3 ] || exit "$status"
[ -n "$doomed" ] || exit "$status"
keys() { printf '%s\n' "$doomed" | sed 's/^\(.*\) \(.*\)$/\1T\2Z.tar.gz/'; }
if [ -n "$dry" ]; then
    keys | while IFS= read -r key; do printf '%s%s\n' "$where" "$key"; done
    exit "$status"
fi
# Every key to one call, from a list that goes with the script: one call a
# key waits for the store once a key.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
keys >"$list"
rclone delete --files-from "$list" "$where"
exit "$status"
