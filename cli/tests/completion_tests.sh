#!/usr/bin/env bash
# The generated bash completion of corvane-cli, sourced as bash loads it: what
# it offers for a table of command lines, once on its own and once with the
# bash-completion package's helpers loaded (as an installed system has them).
# Usage: completion_tests.sh COMPLETION_SCRIPT
set -uo pipefail

script=${1:?usage: completion_tests.sh COMPLETION_SCRIPT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a folder" "$work/another"
touch "$work/a.up" "$work/b.txt" "$work/another/x"

failures=0

# The completions of a command line, sorted, joined by "|". The arguments are
# the words as bash splits them ("=" is a word of its own); the last one is the
# word being completed.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _corvane_cli
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|'
}

check() {
    local expected=$1
    shift
    local got
    got=$(complete_words "$@")
    if [ "$got" != "$expected" ]; then
        echo "FAIL ($mode): '$*': got '$got', expected '$expected'" >&2
        failures=$((failures + 1))
    fi
}

# Names the completion must offer (among others) and names it must not.
check_contains() {
    local words=$1 absent=$2
    shift 2
    local got
    got="|$(complete_words "$@")|"
    local word
    for word in $words; do
        [[ $got == *"|$word|"* ]] || { echo "FAIL ($mode): '$*' lacks $word: $got" >&2; failures=$((failures + 1)); }
    done
    for word in $absent; do
        [[ $got != *"|$word|"* ]] || { echo "FAIL ($mode): '$*' offers $word: $got" >&2; failures=$((failures + 1)); }
    done
}

run_cases() {
    # Command names.
    check "burn" corvane-cli b
    check "get|list|set|unset" corvane-cli psm ""
    check "check|export|report|send|stats" corvane-cli records ""
    check "burn" corvane-cli -v bu
    check "package" corvane-cli --progress plain pack
    check "dials|extract|pack" corvane-cli package ""
    # Options: the command's own and the program's, which hold after a command's name.
    check_contains "--image --slots --device --json --retry-failed --help --verbose --quiet --progress" \
        "--merge --out --csv" corvane-cli burn --
    check_contains "--merge --json --help" "--image" corvane-cli psm set --
    check_contains "--csv --help" "--slots" corvane-cli records export --
    check "" corvane-cli burn ""
    # Option values: choices, after a space or an "=".
    check "auto|bar|none|plain" corvane-cli --progress ""
    check "plain" corvane-cli burn --progress = p
    check "auto|bar|none|plain" corvane-cli burn --progress =
    check "fail-all" corvane-cli factory run --verdict f
    check "" corvane-cli burn --slots ""
    check_contains "--force" "" corvane-cli burn --slots 0,1 --f
    # File and folder names where they are taken.
    check "$work/a folder|$work/a.up|$work/another" corvane-cli info "$work/a"
    check "$work/b.txt" corvane-cli burn --image "$work/b"
    check "$work/b.txt" corvane-cli burn --image = "$work/b"
    check "$work/b.txt" corvane-cli image skin -o "$work/b"
    check "$work/a folder|$work/another" corvane-cli package extract x.upex "$work/a"
    check "$work/a folder|$work/another" corvane-cli image skin -o out.up in.up "$work/a"
    check "$work/a folder|$work/another" corvane-cli records export --csv "$work/a"
    check "$work/b.txt" corvane-cli records report --html "$work/b"
    check "$work/a.up" corvane-cli fingerprint one.up two.up "$work/a."
    check "" corvane-cli request "$work/a"
}

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: $script does not load" >&2; exit 1; }
complete -p corvane-cli | grep -q -- '-F _corvane_cli corvane-cli$' ||
    { echo "FAIL: $script does not register the completion of corvane-cli" >&2; failures=$((failures + 1)); }
mode=plain
run_cases

helpers=/usr/share/bash-completion/bash_completion
if [ -r "$helpers" ]; then
    # shellcheck source=/dev/null
    source "$helpers"
    declare -F _filedir > /dev/null || { echo "FAIL: $helpers has no _filedir" >&2; exit 1; }
    # shellcheck source=/dev/null
    source "$script"
    mode=bash-completion
    run_cases
    both=" (with and without bash-completion)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "completion of corvane-cli: all cases pass${both:-}"
