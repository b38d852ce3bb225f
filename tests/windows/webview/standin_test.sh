#!/usr/bin/env bash
# The launcher's own window on the stand-in web-view runtime under Wine, in its scripted
# mode (tests/windows/webview/standin/script.c): the main script, then the window closed
# while the environment and while the web view are being created. Each run must end by
# itself with 0, the stand-in's report must say "result: ok", and stderr must say what the
# case expects.
#
#   standin_test.sh WINE STANDIN-BIN UI-DIR WORK-DIR
#
# Runs in $WINEPREFIX on $DISPLAY (scripts/test-windows sets both). Each case works in a
# folder of its own under WORK-DIR, kept only when it fails.
set -euo pipefail
wine=$1 bin=$2 ui=$3
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -n "${WINEPREFIX:-}" ] && [ -n "${DISPLAY:-}" ] || { echo "needs WINEPREFIX and DISPLAY (scripts/test-windows)" >&2; exit 1; }
mkdir -p "$4"
work=$(mktemp -d "$4/run-XXXXXX")
ui_win=$("$wine" winepath -w "$ui" 2>/dev/null | tr -d '\r')

fail() {
  echo "FAIL ($case): $*; kept in $work" >&2
  for f in report stderr; do [ -f "$out/$f" ] && { echo "--- $f" >&2; tr -d '\r' <"$out/$f" >&2; }; done
  exit 1
}

run() {
  case=$1
  out=$work/$case
  mkdir -p "$out"
  : >"$out/report"
  report_win=$("$wine" winepath -w "$out/report" 2>/dev/null | tr -d '\r')
  rc=0
  # The scripts end the launcher themselves; the time-out is for a hang only.
  CVH_WEBVIEW_SCRIPT=$case CVH_WEBVIEW_REPORT=$report_win CVH_WEBVIEW_UI_DIR=$ui_win \
    timeout 280 "$wine" "$bin/cvh-launcher.exe" >"$out/stdout" 2>"$out/stderr" || rc=$?
  [ "$rc" -ne 124 ] || fail "the launcher did not end"
  [ "$rc" -eq 0 ] || fail "exit code $rc"
  tr -d '\r' <"$out/report" | tail -n 1 | grep -qx 'result: ok' || fail "the stand-in found faults"
  tr -d '\r' <"$out/stderr" >"$out/stderr.txt"
}

run main
grep -q "^the page's process ended" "$work/main/stderr.txt" || fail "the page's process ending was not logged"
grep -q "error while running the launcher" "$work/main/stderr.txt" && fail "start-up reported an error"
echo "ok: main"

for c in close-in-environment close-in-controller; do
  run "$c"
  grep -q "error while running the launcher" "$out/stderr.txt" && fail "closing during creation was reported as an error"
  echo "ok: $c"
done
rm -rf "$work"
