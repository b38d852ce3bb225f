#!/usr/bin/env bash
# run-windows.sh NODE ARGS...: the page suite against the Windows bridge under Wine. Boots
# one Wine prefix for the run, from which every bridge of the suite gets a prefix of its own
# (harness.mjs), runs NODE ARGS... here and removes the prefix.
set -euo pipefail
cd "$(dirname "$0")"
# The launcher's own windows (CVH_UI_LAUNCHER_WINDOW) get a display of their own, so that
# the suite can run beside the tests that read the run's display.
if [ -n "${CVH_UI_LAUNCHER_WINDOW:-}" ] && [ -z "${CVH_UI_OWN_DISPLAY:-}" ]; then
  CVH_UI_OWN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash "$0" "$@"
fi
template=$(mktemp -d /tmp/cvh-ui-wine-XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  WINEPREFIX=$template wineserver -k >/dev/null 2>&1 || true
  rm -rf "$template"
}
trap cleanup EXIT
WINEPREFIX=$template wineboot -i >/dev/null 2>&1
# The registry reaches its files when the prefix's server ends; copies are made from those.
WINEPREFIX=$template wineserver -w
export CVH_UI_WINE_TEMPLATE=$template
"$@"
