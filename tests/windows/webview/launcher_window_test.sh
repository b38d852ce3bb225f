#!/usr/bin/env bash
# The Windows launcher under Wine on a virtual display, with no WebView2 runtime
# (Wine has none) and, in a second run, without the web view's loader beside it: each time
# its window "main" must appear with the launcher's title (the program carrying its
# icon), say in its window what is missing and what to do, paint that text on the
# page's background, write the start-up error to stderr, and end with 0 once the window is
# closed.
#
#   launcher_window_test.sh WINE BIN-DIR THEME.CSS WORK-DIR
#
# BIN-DIR holds cvh-launcher.exe, its DLLs and cvh-window-probe.exe. Each run works in a
# folder of its own under WORK-DIR, kept (with its screenshots) only when it fails. Uses
# $WINEPREFIX when set (scripts/test-windows sets it), else a prefix of its own.
set -euo pipefail
wine=$1 bin=$2 theme=$3

# A Wine prefix keeps its desktop on the display of its first program: inside a run that
# has a display (scripts/test-windows), that one; alone, a virtual display of its own.
if [ -z "${DISPLAY:-}" ] && [ -z "${CVH_LAUNCHER_TEST_DISPLAY:-}" ]; then
  export CVH_LAUNCHER_TEST_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/cvh-wine-window-XXXXXX)
  export WINEPREFIX
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  wineboot -i >/dev/null 2>&1
fi

mkdir -p "$4"
work=$(mktemp -d "$4/run-XXXXXX")

fail() {
  echo "FAIL ($case): $*; kept in $work" >&2
  for f in probe stderr; do [ -f "$out/$f" ] && { echo "--- $f" >&2; cat "$out/$f" >&2; }; done
  [ -n "${launcher:-}" ] && kill "$launcher" 2>/dev/null
  exit 1
}

# The page's own background, which the window shows before any page paints.
background=$(sed -n 's/.*--bg: *#\([0-9a-fA-F]\{6\}\);.*/\1/p' "$theme" | head -n 1 | tr a-f A-F)
[ -n "$background" ] || { echo "no --bg in $theme" >&2; exit 1; }

# Waits for the launcher's window and checks it; then closes it and checks the exit.
check() {
  case=$1 dir=$2 text=$3 error=$4
  out=$work/$case
  mkdir -p "$out"
  "$wine" "$dir/cvh-launcher.exe" >"$out/stdout" 2>"$out/stderr" &
  launcher=$!
  exe=$("$wine" winepath -w "$dir/cvh-launcher.exe" 2>/dev/null)
  "$wine" "$bin/cvh-window-probe.exe" wait 180 "$exe" >"$out/probe" 2>&1 || fail "no window appeared"
  tr -d '\r' <"$out/probe" >"$out/probe.txt"
  grep -qx 'title Corvanth Launcher' "$out/probe.txt" || fail "wrong title"
  # The program must carry its icon. Whether the window shows it cannot be asked from
  # here: Wine 8 answers another process's WM_GETICON and class-icon queries with nothing,
  # although the launcher's own process reads its window's icons back.
  grep -qx 'resource_icon 1' "$out/probe.txt" || fail "the program carries no icon"
  grep -q "^text .*$text" "$out/probe.txt" || fail "the window does not say: $text"
  grep -q "^text .*start the launcher again" "$out/probe.txt" || fail "the window does not say what to do"

  # Painted: the client area shows the page's background with the notice's light text on
  # it. Wine paints shortly after the window shows, so the screen is read until it has.
  read -r _ x y w h < <(grep '^client ' "$out/probe.txt")
  [ "$w" -gt 100 ] && [ "$h" -gt 100 ] || fail "client area ${w}x${h}"
  painted=0
  for _ in $(seq 1 100); do
    import -window root "$out/screen.png" 2>/dev/null || true
    corner=$(convert "$out/screen.png" -format "%[hex:p{$((x + 4)),$((y + 4))}]" info: 2>/dev/null || true)
    light=$(convert "$out/screen.png" -crop "${w}x${h}+${x}+${y}" +repage -colorspace Gray -threshold 50% \
      -format '%[fx:mean]' info: 2>/dev/null || echo 0)
    if [ "${corner:0:6}" = "$background" ] && awk -v m="$light" 'BEGIN { exit !(m > 0.0005 && m < 0.2) }'; then
      painted=1
      break
    fi
    sleep 0.2
  done
  [ "$painted" -eq 1 ] || fail "the notice was not painted on the page's background (corner $corner, light $light)"

  "$wine" "$bin/cvh-window-probe.exe" close >/dev/null 2>&1 || fail "the window went away before it was closed"
  for _ in $(seq 1 600); do
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$launcher" 2>/dev/null && fail "the launcher still runs after its window was closed"
  rc=0
  wait "$launcher" || rc=$?
  launcher=
  [ "$rc" -eq 0 ] || fail "exit code $rc after the window was closed"
  tr -d '\r' <"$out/stderr" | grep -q "^error while running the launcher: $error" ||
    fail "stderr does not say: error while running the launcher: $error"
  echo "ok: $case"
}

check no-runtime "$bin" "needs the Microsoft Edge WebView2 Runtime" \
  "the WebView2 runtime is not installed (0x80070002)"

# The same program and DLLs without the loader.
bare=$work/no-loader-bin
mkdir -p "$bare"
for f in "$bin"/*.exe "$bin"/*.dll; do
  [ "$(basename "$f")" = WebView2Loader.dll ] && continue
  ln -f "$f" "$bare/" 2>/dev/null || cp "$f" "$bare/"
done
check no-loader "$bare" "WebView2Loader.dll is missing" "cannot load .*WebView2Loader.dll (error 126)"
rm -rf "$work"
