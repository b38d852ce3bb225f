#!/bin/sh
# Runs a command on a private virtual display when xvfb-run is there; otherwise as is
# (a test that finds no display then skips itself). WebKit keeps caches and data under the
# XDG folders, so the command gets a home folder of its own, removed afterwards; links the
# shell hands to the system land in $CVH_TEST_HOME/opened through a stand-in xdg-open.
set -e
home=$(mktemp -d /tmp/cvh-shell-test-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/bin"
cat > "$home/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >> "$home/opened"
SCRIPT
chmod 700 "$home/bin/xdg-open"
export CVH_TEST_HOME="$home" HOME="$home" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" GIO_USE_VFS=local PATH="$home/bin:$PATH"
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
else
  "$@"
fi
