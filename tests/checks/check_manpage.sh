#!/usr/bin/env bash
# A man page renders without a single groff or man warning and has the sections users
# look for. Usage: check_manpage.sh PAGE SECTION...
set -euo pipefail
page=$1; shift
if ! command -v groff >/dev/null; then
    # As tests/helpers/needs.py does for a missing tool: skipped (77) and logged, failed under CI.
    why="groff not installed"
    case "${CI:-}" in
        "" | 0 | false) ;;
        *) echo "failed: $why; under CI no test skips for a missing tool"; exit 1 ;;
    esac
    if [ -n "${CONTEND_SKIP_LOG:-}" ]; then
        echo "check_manpage.sh ${page##*/}: $why" >>"$CONTEND_SKIP_LOG"
    fi
    echo "skipped: $why"
    exit 77
fi
warnings=$( { groff -ww -z -man "$page"; } 2>&1 )
if command -v man >/dev/null; then
    warnings+=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
fi
if [ -n "$warnings" ]; then
    echo "$page: warnings:"; echo "$warnings"; exit 1
fi
missing=0
for section in "$@"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$page" || { echo "$page: no section $section"; missing=1; }
done
[ "$missing" = 0 ] && echo "$page: renders cleanly, all $# sections present"
exit "$missing"
