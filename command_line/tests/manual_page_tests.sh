#!/usr/bin/env bash
# A generated manual page against the program it documents: it passes mandoc's
# and groff's checks without a warning, man-db reads its NAME line, the .gz
# beside it holds the same page, and it has a section for every command that
# the program's --help lists, with every option that command's --help shows,
# and the footer's exit statuses and environment variables.
# Usage: manual_page_tests.sh PROGRAM PAGE
set -uo pipefail

program=${1:?usage: manual_page_tests.sh PROGRAM PAGE}
page=${2:?usage: manual_page_tests.sh PROGRAM PAGE}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

name=$(sed -n 's/^Usage: \([^ ]*\).*/\1/p' < <("$program" --help) | head -n1)
[ -n "$name" ] || { echo "FAIL: $program --help has no usage line" >&2; exit 1; }
# The page writes "-" as "\-".
escaped() { sed 's/-/\\-/g' <<< "$1"; }

if command -v mandoc > /dev/null; then
  lint=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc: $lint"
else
  fail "mandoc is not installed (scripts/bootstrap.sh installs it)"
fi
if command -v groff > /dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
if command -v lexgrog > /dev/null; then
  lexgrog "$page" | grep -qF "\"$name - " || fail "lexgrog reads no NAME line: $(lexgrog "$page")"
fi
gzip -dc "$page.gz" | cmp -s - "$page" || fail "$page.gz does not hold $page"

# The page's text from the section of the command "$*" up to the next section.
section_of() {
  local heading
  heading=$(escaped ".SS \"$name${*:+ $*} ")
  awk -v heading="$heading" '
    index($0, heading) == 1 { inside = 1; next }
    inside && /^\.S[SH] / { exit }
    inside { print }' "$page"
}

# The words listed under "$1:" in a help text (lines indented by two spaces),
# up to the next blank line.
listed_under() {
  awk -v title="$1:" '$0 == title { inside = 1; next } inside && /^$/ { exit } inside && /^  [^ ]/ { print $1 }'
}

check_command() {
  local help
  help=$("$program" "$@" --help) || { fail "$name $* --help failed"; return; }
  if [ $# -gt 0 ]; then
    local text
    text=$(section_of "$@")
    if [ -z "$text" ]; then
      fail "no section for '$name $*'"
    else
      local option long
      while read -r option; do
        for long in ${option//,/ }; do
          [ "$long" = "-h" ] || [ "$long" = "--help" ] && continue
          grep -qF "\\fB$(escaped "$long")\\fR" <<< "$text" || fail "'$name $*' lacks $long"
        done
      done < <(listed_under Options <<< "$help" | grep '^-')
    fi
  fi
  local sub
  while read -r sub; do
    check_command "$@" "$sub"
  done < <(listed_under Subcommands <<< "$help")
}
check_command

# The footer's tables.
help=$("$program" --help)
for block in "Exit status" "Environment"; do
  heading=$(tr '[:lower:]' '[:upper:]' <<< "$block")
  terms=$(listed_under "$block" <<< "$help")
  [ -n "$terms" ] || continue
  grep -qxF ".SH \"$heading\"" "$page" || { fail "no $heading section"; continue; }
  while read -r term; do
    grep -qxF "\\fB$(escaped "$term")\\fR" "$page" || fail "$heading lacks $term"
  done <<< "$terms"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "$page: clean, and covers every command of $name"
