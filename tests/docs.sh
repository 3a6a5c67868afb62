#!/bin/bash
# Runs every command example of the README and of the manual page and
# compares what it prints with what the document shows, so that the
# documents cannot drift from the program. An example is a block (fenced in
# the README, .Bd -literal in the manual, or a single .Dl line) whose lines
# starting with "$ " are commands; the lines after a command, up to the
# next one, are what it prints on standard output and standard error.
# A crontab line of either document runs too, and must print nothing: what
# it prints, cron mails.
# Every block starts from the same made-up data, on a clock stopped at
# 2026-12-11 12:00 UTC: daily backup directories /backup/daily/2026-11-02
# to 2026-12-11 (made at 03:00, with a link latest to the newest), nightly
# dumps /var/backups/db-YYYYMMDD.sql.gz from 2026-10-13 on, and stand-ins
# for zfs and rclone with the same forty nights of snapshots and objects.
# The recipes of the README (cron lines, units, the periodic script, the
# pipelines for entries that are not files) run too, with their guards.
set -u
# The btrfs recipe mounts a file system: in a mount namespace of its own.
want_mounts=1
. "$(dirname "$0")/cli/lib.sh"
source=$(cd "$(dirname "$0")/.." && pwd)
today=1796990400
sandbox=$work/sandbox

# fixture: the made-up data, afresh.
fixture() {
    rm -rf "$sandbox"
    mkdir -p "$sandbox/backup/daily" "$sandbox/var/backups" "$sandbox/build" "$sandbox/bin"
    local d t
    for d in $(seq 0 39); do
        t=$((today - 9 * 3600 - d * 86400))
        dir=$sandbox/backup/daily/$(utc_date "$t" %Y-%m-%d)
        mkdir "$dir" && echo data >"$dir/data" && set_time "$t" "$dir"
    done
    ln -s "$(utc_date $((today - 9 * 3600)) %Y-%m-%d)" "$sandbox/backup/daily/latest"
    for d in $(seq 0 59); do
        t=$((today - 10 * 3600 - d * 86400))
        set_time "$t" "$sandbox/var/backups/db-$(utc_date "$t" %Y%m%d).sql.gz"
    done
    ln -s "$bin" "$sandbox/bin/agetrim"
    ln -s "$bin" "$sandbox/build/agetrim"
    ln -s "$source/examples" "$sandbox/examples"
    mkdir -p "$sandbox/run/lock" "$sandbox/backup/weekly"
    (cd "$sandbox/backup/weekly" && mkdir $(utc_date $((today - 9 * 3600 - 364 * 86400)) %Y-%m-%d 604800 53))
    stand_ins 40
}

# stand_ins NIGHTS: zfs and rclone on the sandbox's PATH that list that
# many nightly snapshots of tank/home and objects under s3:backups/db/,
# made at 03:00 UTC up to the day of the stopped clock, and record what
# they are asked to destroy or delete in $sandbox/asked, one call a line.
stand_ins() {
    : >"$sandbox/asked"
    utc_date $((today - 9 * 3600 - ($1 - 1) * 86400)) '%Y-%m-%d_%H.%M' 86400 "$1" >"$sandbox/nights"
    stand_in zfs list destroy 's#^#tank/home@auto-#' tank/home@manual 'echo "$2"'
    stand_in rclone lsf delete 's#^\(.*\)_\(..\)\.\(..\)$#\1T\2:\3:00Z.tar.gz#' README.txt \
        'sed "s#^#$4#" "$3" | paste -s -d , -'
}
# stand_in NAME LIST DELETE SED OTHER RECORD: a command NAME that answers
# LIST with the nights as SED writes them and one name of another form,
# OTHER, and records what DELETE is given as the shell command RECORD
# writes it.
stand_in() {
    cat >"$sandbox/bin/$1" <<END
#!/bin/sh
case \$1 in
$2) sed '$4' "$sandbox/nights"; echo "$5" ;;
$3) $6 >>"$sandbox/asked" ;;
esac
END
    chmod 755 "$sandbox/bin/$1"
}

# examples FILE KIND: the lines of a document's examples as "LINE<TAB>TEXT",
# each block ended by "end<TAB>LINE" with the line it starts at; KIND is md
# or man.
examples() {
    awk -v kind="$2" '
        function unescape(s) {
            if (kind == "man") { gsub(/\\-/, "-", s); gsub(/\\&/, "", s); gsub(/\\e/, "\\", s) }
            return s
        }
        function flush() {
            if (has_command) { for (i = 1; i <= n; i++) print lines[i]; print "end\t" start }
            n = 0; has_command = 0; inside = 0
        }
        kind == "md" && /^```/ { if (inside) flush(); else { inside = 1; start = NR }; next }
        kind == "man" && /^\.Bd -literal/ { inside = 1; start = NR; next }
        kind == "man" && /^\.Ed/ { flush(); next }
        kind == "man" && /^\.Dl \$ / {
            start = NR; n = 1; lines[1] = NR "\t" unescape(substr($0, 5)); has_command = 1; flush(); next
        }
        inside { lines[++n] = NR "\t" unescape($0); if ($0 ~ /^\$ /) has_command = 1 }
    ' "$1"
}

# in_sandbox: the commands on standard input with the documents' paths
# (/backup, /var/backups, /snapshots, /run/lock) in the sandbox.
in_sandbox() {
    sed -E "s#(^|[[:space:]\"'=(])/(backup|var/backups|snapshots|run/lock)#\\1$sandbox/\\2#g"
}
# sandboxed COMMANDS...: runs the shell commands in the sandbox on the
# stopped clock, the programs on its PATH.
sandboxed() {
    (cd "$sandbox" && env PATH="$sandbox/bin:$PATH" FAKE_NOW=$today LD_PRELOAD="$shim" \
        ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS} sh -c "$1")
}
# recipe NAME: the README's recipe of that name, in the sandbox.
recipe() {
    sed -n "/^<!-- recipe: $1 -->\$/,/^\$/p" "$source/README.md" | sed '1d; /^$/d; s/^    //' | in_sandbox
}

# run_block FILE LINE: runs the block in the commands file and compares.
run_block() {
    local doc=$1 line=$2 n=0 script=$out/script want=$out/want got=$out/got
    : >"$script" && : >"$want"
    while IFS= read -r text; do
        case $text in
        '$ '*)
            n=$((n + 1))
            printf 'echo "@@ %d"\n%s\n' "$n" "${text#\$ }" >>"$script"
            echo "@@ $n" >>"$want"
            ;;
        *) printf '%s\n' "$text" >>"$want" ;;
        esac
    done <"$out/block"
    # The documents name /backup and /var/backups; the examples run on the
    # made-up ones.
    in_sandbox <"$script" >"$script.run"
    fixture
    (cd "$sandbox" && env PATH="$sandbox/bin:$PATH" FAKE_NOW=$today LD_PRELOAD="$shim" \
        ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
        bash "$script.run" 2>&1) | sed "s#$sandbox##g" >"$got"
    if ! cmp -s "$want" "$got"; then
        fail "$doc, the example at line $line"
        diff "$want" "$got" | sed 's/^/  /'
    fi
    blocks=$((blocks + 1))
}

blocks=0
for doc in README.md man/agetrim.1; do
    kind=md
    [ "$doc" = man/agetrim.1 ] && kind=man
    : >"$out/block"
    while IFS=$'\t' read -r first text; do
        if [ "$first" = end ]; then
            run_block "$doc" "$text"
            : >"$out/block"
        else
            printf '%s\n' "$text" >>"$out/block"
        fi
    done < <(examples "$source/$doc" "$kind")
done
# The crontab lines, as the package installs the program and as cron runs
# them: through sh, each \% a %. What they print, cron mails: nothing.
cron_lines() {
    cat "$source/README.md" "$source/man/agetrim.1" | sed 's/\\e/\\/g' |
        grep -E '^ *[0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ [0-9*]+ [a-z/]' | sed 's/^ *//'
}
cron_command() { sed -E 's#^([^ ]+ ){5}##; s#/usr/bin/agetrim#agetrim#; s#\\%#%#g' <<<"$1" | in_sandbox; }
while IFS= read -r entry; do
    printf '$ %s\n' "$(cron_command "$entry")" >"$out/block"
    run_block crontab "$entry"
    blocks=$((blocks + 1))
done < <(cron_lines)
[ "$(cron_lines | wc -l)" -ge 2 ] || fail "the crontab lines are missing"

# The guards of the first crontab line: nothing to do, silently and with
# status 0, when a run still holds the lock, or when the glob matches
# nothing; then the recipe itself leaves thirty backups and the link.
left() { ls "$sandbox/backup/daily" | wc -l | tr -d ' '; }
line=$(cron_command "$(cron_lines | head -n 1)")
fixture
flock "$sandbox/run/lock/agetrim.daily" sleep 2 &
sleep 0.5
sandboxed "$line" >"$out/got" 2>&1
[ ! -s "$out/got" ] && [ "$(left)" = 41 ] ||
    fail "the crontab line while a run holds the lock: $(left) left, $(head -c 300 "$out/got")"
wait
rm -rf "$sandbox/backup/daily" && mkdir "$sandbox/backup/daily"
sandboxed "$line" >"$out/got" 2>&1
status=$?
[ "$status" = 0 ] && [ ! -s "$out/got" ] ||
    fail "the crontab line over no backups: status $status, $(head -c 300 "$out/got")"
# A glob with a typo over backups says so, for cron to mail, every night.
fixture
sandboxed "$(sed 's/20??-??-??/20??-??-?/' <<<"$line")" >"$out/got" 2>&1
status=$?
[ "$status" = 1 ] && [ "$(cat "$out/got")" = "nothing matches 20??-??-? in $sandbox/backup/daily" ] &&
    [ "$(left)" = 41 ] || fail "the crontab line with a typo in its glob: status $status, $(head -c 300 "$out/got")"
fixture
sandboxed "$(recipe daily)" >"$out/got" 2>&1
status=$?
[ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(left)" = 31 ] ||
    fail "the recipe: status $status, $(left) left, $(head -c 300 "$out/got")"
blocks=$((blocks + 3))

# The systemd units run their policy as systemd would run them: each %% a %,
# each $$ a $. The template reads the sample settings.
unit_command() {
    sed -n "s#^ExecStart=/bin/sh -c '\(.*\)'\$#\1#p" "$1" |
        sed 's/%%/%/g; s/\$\$/$/g; s#@AGETRIM_PROGRAM@#agetrim#' | in_sandbox
}
fixture
sandboxed "$(unit_command "$source/examples/systemd/agetrim.service.in")" >"$out/got" 2>&1
status=$?
[ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(left)" = 31 ] ||
    fail "the systemd service: status $status, $(left) left, $(head -c 300 "$out/got")"
fixture
settings=$(grep '^AGETRIM_' "$source/examples/systemd/daily" | in_sandbox | sed 's/^\([A-Z_]*\)=\(.*\)$/\1="\2"/')
sandboxed "$settings; $(unit_command "$source/examples/systemd/agetrim@.service.in")" >"$out/got" 2>&1
status=$?
[ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(left)" = 31 ] ||
    fail "the template unit: status $status, $(left) left, $(head -c 300 "$out/got")"
# Its guard: silent over an empty directory, a line over backups that a
# glob with a typo misses.
for glob in 20??-??-?? 20??-??-?; do
    fixture
    [ "$glob" = 20??-??-?? ] && rm -rf "$sandbox/backup/daily" && mkdir "$sandbox/backup/daily"
    sandboxed "${settings/20??-??-??/$glob}; $(unit_command "$source/examples/systemd/agetrim@.service.in")" \
        >"$out/got" 2>&1
    status=$?
    if [ "$glob" = 20??-??-?? ]; then
        [ "$status" = 0 ] && [ ! -s "$out/got" ] || fail "the template unit over nothing: status $status"
    else
        [ "$status" = 1 ] && [ "$(cat "$out/got")" = "nothing matches $glob in $sandbox/backup/daily" ] ||
            fail "the template unit with a typo in its glob: status $status, $(head -c 300 "$out/got")"
    fi
done

# The periodic(8) script, with lockf played by flock where there is none.
fixture
command -v lockf >/dev/null ||
    printf '#!/bin/sh\n[ "$1" = -t ] && shift 2\nexec flock -n "$@"\n' >"$sandbox/bin/lockf"
chmod 755 "$sandbox/bin/lockf" 2>/dev/null
sandboxed "daily_agetrim_enable=YES daily_agetrim_dir='$sandbox/backup/daily' daily_agetrim_program=agetrim \
    sh '$source/examples/freebsd/500.agetrim'" >"$out/got" 2>&1
status=$?
[ "$status" = 1 ] && [ "$(grep -c '^Deleted ' "$out/got")" = 10 ] && [ "$(left)" = 31 ] ||
    fail "the periodic script: status $status, $(left) left, $(head -c 300 "$out/got")"
fixture
sandboxed "daily_agetrim_enable=YES daily_agetrim_dir='$sandbox/backup/daily' daily_agetrim_glob='20??-??-?' \
    daily_agetrim_program=agetrim sh '$source/examples/freebsd/500.agetrim'" >"$out/got" 2>&1
status=$?
[ "$status" = 2 ] && grep -qx "nothing matches 20??-??-? in $sandbox/backup/daily" "$out/got" && [ "$(left)" = 41 ] ||
    fail "the periodic script with a typo in its glob: status $status, $(head -c 300 "$out/got")"
blocks=$((blocks + 6))

# Hourly snapshots, three days and a half of them, and forty days of
# dailies before: the newest 36 stay, of the others one a day, thirty.
fixture
mkdir -p "$sandbox/snapshots/hourly"
(cd "$sandbox/snapshots/hourly" &&
    mkdir $(utc_date $((today - 83 * 3600)) %Y-%m-%dT%H 3600 84) \
        $(utc_date $((today - (96 + 24 * 40) * 3600)) %Y-%m-%dT%H 86400 41))
newest=$(ls "$sandbox/snapshots/hourly" | sort -r | head -n 36)
sandboxed "$(recipe hourly)" >"$out/got" 2>&1
status=$?
[ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(ls "$sandbox/snapshots/hourly" | sort -r | head -n 36)" = "$newest" ] &&
    [ "$(ls "$sandbox/snapshots/hourly" | wc -l)" = $((36 + 30)) ] ||
    fail "the hourly recipe: status $status, $(ls "$sandbox/snapshots/hourly" | wc -l) left, $(head -c 300 "$out/got")"
blocks=$((blocks + 1))

# The pipelines for entries that are not files, over ten thousand hourly
# entries: what they destroy is exactly what one run over all the dates
# lists (-c 9990: ten; parts of the list thinned on their own would keep
# all), with any error in their own words only.
fixture
utc_date $((today - 9 * 3600 - 9999 * 3600)) '%Y-%m-%d_%H.%M' 3600 10000 >"$sandbox/nights"
sed 's/_\(..\)\.\(..\)$/ \1:\2/' "$sandbox/nights" >"$sandbox/dates"
want=$(sandboxed 'set -f; IFS="
"; agetrim -d -n -Y -c 9990 -- $(cat dates)' | sed 's/ /_/; s/:/./')
[ "$(echo "$want" | wc -l)" = 10 ] || fail "one run over 10000 dates lists $(echo "$want" | wc -l)"
# asked: what the stand-ins were asked to destroy, a name a line, as nights.
asked() {
    sed 's#^tank/home@##' "$sandbox/asked" | tr , '\n' |
        sed 's#^s3:backups/db/##; s#^auto-##; s/T\(..\):\(..\):00Z\.tar\.gz$/_\1.\2/'
}
for pipeline in zfs object-store; do
    : >"$sandbox/asked"
    sandboxed "sh examples/$pipeline-prune.sh $([ $pipeline = zfs ] && echo tank/home || echo s3:backups/db/) -Y -c 9990" \
        >"$out/got" 2>&1
    status=$?
    got=$(asked)
    [ "$status" = 0 ] && [ ! -s "$out/got" ] && [ -n "$want" ] && [ "$got" = "$want" ] &&
        [ "$(wc -l <"$sandbox/asked")" = 1 ] ||
        fail "the $pipeline pipeline over 10000 entries: status $status, $(echo "$got" | wc -l) destroyed in $(wc -l <"$sandbox/asked") calls, $(echo "$want" | wc -l) wanted, $(head -c 300 "$out/got")"
done
# A listing that fails (zfs not on cron's PATH, an unknown rclone remote)
# ends the pipeline with a status that is not 0, and nothing is deleted.
mkdir -p "$sandbox/failing"
printf '#!/bin/sh\necho "$0: not found" >&2\nexit 127\n' >"$sandbox/failing/zfs"
printf '#!/bin/sh\necho "$0: unknown remote" >&2\nexit 1\n' >"$sandbox/failing/rclone"
chmod 755 "$sandbox/failing/zfs" "$sandbox/failing/rclone"
for pipeline in zfs object-store; do
    : >"$sandbox/asked"
    sandboxed "PATH=\"$sandbox/failing:\$PATH\" sh examples/$pipeline-prune.sh $([ $pipeline = zfs ] && echo tank/home || echo s3:backups/db/) -Y -c 30" \
        >"$out/got" 2>&1
    status=$?
    [ "$status" != 0 ] && [ ! -s "$sandbox/asked" ] ||
        fail "the $pipeline pipeline whose listing fails: status $status, $(head -c 300 "$out/got")"
done
# All but 30 of them: zfs destroy takes them in calls of 100,000 bytes at
# most, every one of them once.
: >"$sandbox/asked"
want=$(sandboxed 'agetrim -d -n -Y -c 30 -- - <dates' | sed 's/ /_/; s/:/./')
sandboxed "sh examples/zfs-prune.sh tank/home -Y -c 30" >"$out/got" 2>&1
status=$?
[ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(asked)" = "$want" ] && [ "$(wc -l <"$sandbox/asked")" = 3 ] &&
    [ "$(awk 'length > 100000' "$sandbox/asked")" = "" ] ||
    fail "zfs destroy in batches: status $status, $(asked | wc -l) destroyed in $(wc -l <"$sandbox/asked") calls, $(echo "$want" | wc -l) wanted"
# The object-store pipeline with the real rclone, over a local directory.
if command -v rclone >/dev/null; then
    bucket=$sandbox/bucket/db
    mkdir -p "$bucket" && : >"$bucket/README.txt" && : >"$sandbox/rclone.conf"
    (cd "$bucket" && sed 's#^\(.*\)_\(..\)\.\(..\)$#\1T\2:\3:00Z.tar.gz#' "$sandbox/nights" | xargs touch)
    rm "$sandbox/bin/rclone"
    want=$(sandboxed 'agetrim -d -n -Y -c 9990 -- - <dates' | sed 's/ /T/; s/$/:00Z.tar.gz/' | sort)
    before=$(ls "$bucket" | sort)
    sandboxed "RCLONE_CONFIG='$sandbox/rclone.conf' sh examples/object-store-prune.sh '$bucket/' -Y -c 9990" >"$out/got" 2>&1
    status=$?
    gone=$(comm -23 <(echo "$before") <(ls "$bucket" | sort))
    [ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(echo "$want" | wc -l)" = 10 ] && [ "$gone" = "$want" ] ||
        fail "the object-store pipeline with rclone: status $status, $(echo "$gone" | wc -l) deleted, $(head -c 300 "$out/got")"
else
    echo "SKIP: docs: the object-store pipeline with the real rclone needs rclone"
fi
blocks=$((blocks + 4))

# The btrfs recipe, as root over read-only snapshots on a loop-mounted btrfs.
if [ "$(id -u)" != 0 ] || ! command -v mkfs.btrfs >/dev/null || ! losetup -f >/dev/null 2>&1; then
    echo "SKIP: docs: the btrfs recipe needs root, mkfs.btrfs and a free loop device"
else
    fixture
    mkdir "$sandbox/snapshots"
    truncate -s 512M "$work/btrfs.img" && mkfs.btrfs -q "$work/btrfs.img" >/dev/null &&
        mount -o loop "$work/btrfs.img" "$sandbox/snapshots" || fail "btrfs: cannot mount it"
    btrfs -q subvolume create "$sandbox/snapshots/.source" && : >"$sandbox/snapshots/.source/f"
    for d in $(seq 0 39); do
        btrfs -q subvolume snapshot -r "$sandbox/snapshots/.source" \
            "$sandbox/snapshots/$(utc_date $((today - d * 86400)) %Y-%m-%d)" >/dev/null
    done
    cleanup() {
        umount "$sandbox/snapshots" 2>/dev/null
        rm -rf "$work"
    }
    sandboxed "$(recipe btrfs)" >"$out/got" 2>&1
    status=$?
    [ "$status" = 0 ] && [ ! -s "$out/got" ] && [ "$(ls "$sandbox/snapshots" | wc -l)" = 30 ] ||
        fail "the btrfs recipe: status $status, $(ls "$sandbox/snapshots" | wc -l) left, $(head -c 300 "$out/got")"
    umount "$sandbox/snapshots"
    blocks=$((blocks + 1))
fi

# The manual, the only document some installs carry, names every call that
# messages name, and says what to do after a wrong clock.
for call in $(grep -ho '^const char [a-z_]*_call\[\] = "[a-z]*"\|report_call_text("[a-z]*"\|fail_call("[a-z]*"' \
    "$source"/src/*.cpp | sed 's/.*"\([a-z]*\)".*/\1/' | sort -u); do
    grep -q "^\.Dq $call\$" "$source/man/agetrim.1" || fail "the manual's diagnostics do not name $call"
done
grep -q '^\.Ql touch -d \.$' "$source/man/agetrim.1" && grep -q 'rename each to its real' "$source/man/agetrim.1" ||
    fail "the manual does not say what to do after a wrong clock"

# The table of policies from other tools: each row's figures are what
# rehearse.sh gives for its options (the first code span of its second
# column), the ages with runs of days written first-last.
fixture
rows=$(sed -n '/^<!-- rehearsed -->$/,/^$/p' "$source/README.md" | grep '^| [^-y]')
[ "$(echo "$rows" | wc -l)" = 3 ] || fail "the rehearsed table has not three rows"
while IFS='|' read -r _ _ use kept ages _; do
    options=$(echo "$use" | sed -n 's/^[^`]*`\([^`]*\)`.*/\1/p')
    got=$(sandboxed "sh examples/rehearse.sh -y build/agetrim '$options' 120")
    got_kept=$(echo "$got" | sed -n 's/^kept: .* \([0-9]*\)$/\1/p')
    got_ages=$(echo "$got" | tail -n 1 | tr ' ' '\n' | awk '
        NR > 1 && $1 == last + 1 { last = $1; next }
        { if (NR > 1) printf "%s%s ", first, (last > first ? "-" last : ""); first = last = $1 }
        END { printf "%s%s", first, (last > first ? "-" last : "") }')
    [ "$got_kept" = "$(echo $kept)" ] && [ "$got_ages" = "$(echo $ages)" ] ||
        fail "the rehearsed row for $options: kept $got_kept, ages $got_ages"
    blocks=$((blocks + 1))
done <<<"$rows"

echo "$blocks examples run"
[ "$blocks" -gt 0 ] || fail "no examples found"
finish
