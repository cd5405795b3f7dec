#!/usr/bin/env bash
# Every long option that `ttsprobe-check --help` prints is named in its man
# page and in the README, Qt's --help-all is not offered, and every man
# page passes mandoc's lint without a message.
#
#   documented-options.sh TOOL TOOL_MANPAGE README [MANPAGE...]
set -euo pipefail
tool=$1 page=$2 readme=$3
shift 3
command -v mandoc >/dev/null || { echo "mandoc is not installed (scripts/packages-test.txt)"; exit 1; }
failed=0
fail() { echo "$*"; failed=1; }

options=$("$tool" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
[ "$(wc -l <<<"$options")" -ge 20 ] || fail "too few options in --help: $options"
# The man page as a reader sees it: rendered, without overstrike, on long lines.
rendered=$(mandoc -T ascii -O width=300 "$page" | sed -e 's/.\x08//g')
for option in $options; do
  word="(^|[^a-z0-9-])${option}([^a-z0-9-]|\$)"
  grep -qE -- "$word" <<<"$rendered" || fail "$option is not in $(basename "$page")"
  grep -qE -- "$word" "$readme" || fail "$option is not in $(basename "$readme")"
done

if "$tool" --help-all >/dev/null 2>&1; then
  fail "--help-all is offered, and documented nowhere"
fi

for man in "$page" "$@"; do
  messages=$(mandoc -T lint "$man" 2>&1) || true
  [ -z "$messages" ] || fail "$messages"
done
exit $failed
