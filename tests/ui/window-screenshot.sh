#!/bin/bash
# Starts the real launcher window on a private virtual display, waits until the page has
# painted, and keeps a screenshot of the window at its default size as a test artifact.
# Fails when the launcher dies on start-up or the window never shows the page.
set -euo pipefail
launcher=$1
out=${2:-$PWD/window-default.png}
mkdir -p "$(dirname "$out")"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1000x24 -nolisten tcp" "$0" "$@"
fi

tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
mkdir -p "$HOME"
"$launcher" >"$tmp/log" 2>&1 &
pid=$!

# A painted page has many colours (the banner); a blank or half-built window has few. A
# loaded machine can take many seconds to the first paint: the loop ends with it, and its
# bound only stops a window that never paints.
for _ in $(seq 1 300); do
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early:"; cat "$tmp/log"; exit 1; }
  if xwd -silent -name "Corvanth Launcher" 2>/dev/null | convert xwd:- "$tmp/shot.png" 2>/dev/null; then
    colours=$(identify -format '%k' "$tmp/shot.png")
    if [ "$colours" -gt 200 ]; then
      sleep 1  # let the cards settle after the first paint
      xwd -silent -name "Corvanth Launcher" | convert xwd:- "$out"
      echo "window screenshot: $out ($(identify -format '%wx%h' "$out"))"
      exit 0
    fi
  fi
done
echo "the window never showed the page"; cat "$tmp/log"; exit 1
