#!/bin/sh
# Runs a Windows test under Wine beside the Linux test servers it talks to:
#   with_test_server.sh HOST_PROGRAM WINE TEST.exe [ARGS...]
# Starts HOST_PROGRAM (cvh-test-server-host), waits for the port it prints, runs the rest
# with CVH_TEST_SERVER_HOST set to that port, ends the host and answers the test's status.
set -u
host=$1
shift
dir=$(mktemp -d /tmp/cvh-test-host-XXXXXX)
mkfifo "$dir/port"
"$host" >"$dir/port" &
pid=$!
# The read ends when the host prints its port, or when it exits without one.
port=
read -r port <"$dir/port" || true
rm -rf "$dir"
if [ -z "$port" ]; then
  echo "with_test_server.sh: $host did not start" >&2
  kill "$pid" 2>/dev/null
  exit 1
fi
CVH_TEST_SERVER_HOST=$port "$@"
status=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit "$status"
