#!/bin/sh
# Runs a command on a private virtual display when xvfb-run is there; otherwise as is
# (a test that finds no display then skips itself).
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
fi
exec "$@"
