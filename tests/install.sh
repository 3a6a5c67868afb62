#!/bin/bash
# Installs the build of agetrim BIN into a DESTDIR and checks what lands
# where, that the installed program runs, that the completions read and
# complete, zsh's where the system's zsh finds it, and that systemd accepts
# the template units. Groups: install, zsh, units.
set -u
. "$(dirname "$0")/cli/lib.sh"
build=$built
dest=$work

# As configured: a source install goes to /usr/local, the package to /usr.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$dest cmake --install "$build" >/dev/null || fail "cmake --install"
root=$dest$prefix
zsh_dir=share/zsh/site-functions
[ "$(uname)" = Linux ] && [ "$prefix" = /usr ] && zsh_dir=share/zsh/vendor-completions
for f in bin/agetrim share/man/man1/agetrim.1.gz share/bash-completion/completions/agetrim \
    "$zsh_dir/_agetrim" share/doc/agetrim/copyright share/doc/agetrim/changelog.gz share/doc/agetrim/README.md.gz \
    share/doc/agetrim/examples/rehearse.sh share/doc/agetrim/examples/daily; do
    [ -f "$root/$f" ] || fail "not installed: $f"
done
[ "$("$root/bin/agetrim" -p -c 3 -f | tr '\n' ' ')" = "1 1 " ] || fail "installed agetrim does not run"

# The system's zsh looks where the completion lands, and its completion
# system takes it up from there.
if ! group zsh; then
    :
elif ! command -v zsh >/dev/null; then
    skip zsh "needs zsh to check its completion"
else
    zsh -f -c 'print -l $fpath' | grep -qx "$prefix/$zsh_dir" ||
        fail "zsh does not look in $prefix/$zsh_dir"
    [ "$(zsh -f -c "fpath=('$root/$zsh_dir' \$fpath); autoload -Uz compinit; compinit -u -D; print \$_comps[agetrim]")" = _agetrim ] ||
        fail "zsh does not take up the completion"
fi

# systemd accepts the template units, as an instance.
units=$root/lib/systemd/system
if ! group units; then
    :
elif [ "$(uname)" != Linux ]; then
    skip units "systemd units are installed on Linux only"
elif ! command -v systemd-analyze >/dev/null; then
    skip units "needs systemd-analyze to check the units"
else
    for u in service timer; do
        [ -f "$units/agetrim@.$u" ] || fail "not installed: lib/systemd/system/agetrim@.$u"
        cp "$units/agetrim@.$u" "$work/agetrim@daily.$u"
    done
    systemd-analyze verify --man=no "$work/agetrim@daily.service" "$work/agetrim@daily.timer" \
        >"$out/verify" 2>&1 && [ ! -s "$out/verify" ] || fail "systemd-analyze verify: $(cat "$out/verify")"
    # It runs the program that this install put in place (under DESTDIR
    # here), as systemd runs it: each $$ a $.
    program=$prefix/bin/agetrim
    command=$(sed -n "s#^ExecStart=/bin/sh -c '\(.*\)'\$#\1#p" "$units/agetrim@.service" |
        sed 's/\$\$/$/g; s/%%/%/g')
    d=$work/daily
    mkdir "$d" && for n in 3 2 1; do mkdir "$d/$(utc_date "$((now - n * 86400))" %Y-%m-%d)"; done
    case $command in
    *"exec $program "*)
        AGETRIM_DIR=$d AGETRIM_GLOB='20??-??-??' AGETRIM_OPTIONS='-Y -t %Y-%m-%d -c 1' \
            sh -c "${command/"$program"/$root/bin/agetrim}" >"$out/unit" 2>&1
        status=$?
        [ "$status" = 0 ] && [ ! -s "$out/unit" ] && [ "$(ls "$d" | wc -l)" = 1 ] ||
            fail "the installed unit's command: status $status, $(ls "$d" | wc -l) left, $(cat "$out/unit")"
        ;;
    *) fail "the installed unit does not run $program: $command" ;;
    esac
fi
group install || finish
bash -n "$root/share/bash-completion/completions/agetrim" || fail "bash completion syntax"

# complete WORDS...: what bash would offer for the last word.
complete_words() {
    (
        . "$root/share/bash-completion/completions/agetrim"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        _agetrim
        [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s ' "${COMPREPLY[@]}"
    )
}
cd "$dest" && touch -- -file afile "with space"
[ "$(complete_words agetrim -t '')" = "a m c " ] || fail "-t completion: $(complete_words agetrim -t '')"
[ "$(complete_words agetrim -Y -)" = "-a -c -d -e -F -f -g -K -N -n -p -S -s -t -v -Y " ] ||
    fail "option completion"
[ "$(complete_words agetrim -c 3 -)" = "-a -c -d -e -F -f -g -K -N -n -p -S -s -t -v -Y " ] ||
    fail "option completion after an option argument"
[ "$(complete_words agetrim afile -)" = "-file " ] || fail "after an operand only files"
[ "$(complete_words agetrim -c '')" = "" ] || fail "a count is not a file"
# A joined argument takes no word of its own; a name with a blank is one word.
[ "$(complete_words agetrim -ta -)" = "-a -c -d -e -F -f -g -K -N -n -p -S -s -t -v -Y " ] ||
    fail "after a joined argument: $(complete_words agetrim -ta -)"
[ "$(complete_words agetrim -vt '')" = "a m c " ] || fail "-vt completion"
[ "$(complete_words agetrim -ta wi)" = "with space " ] || fail "-ta then a file"
(
    . "$root/share/bash-completion/completions/agetrim"
    COMP_WORDS=(agetrim with)
    COMP_CWORD=1
    _agetrim
    [ ${#COMPREPLY[@]} = 1 ] && [ "${COMPREPLY[0]}" = "with space" ]
) || fail "a file name with a blank is not one word"

finish
