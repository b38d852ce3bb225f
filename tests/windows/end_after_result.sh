#!/bin/bash
# Runs a Windows test program under Wine and answers its status:
#   end_after_result.sh WINE TEST.exe [ARGS...]
# On a busy machine Wine now and then leaves a test program running after it has printed
# its result (the last line of a Google Test run); it never ends by itself then. Once that
# line is out the program has 20 s to end; after that it is ended and its printed result
# is its status. Output passes through as it comes, so a run that hangs before its result
# still shows how far it got.
# The program writes to a file, not to the pipe CTest reads: Wine's helper processes
# (the console host among them) inherit the program's output, and while one of them held
# a pipe open CTest waited on it long after the program and this script had ended. This
# script copies what the file gained every 0.2 s, and the rest once the program ended, so
# none of it is lost however late it came.
# A program that ends without printing anything did not run its tests (a Google Test
# program prints at least its "Running main()" line): that fails whatever its status, and
# says so, with what Wine prints when it starts the same program again, only to list its
# tests, with its error messages on (the run's WINEDEBUG turns them off). That second run
# is only shown, never counted.
set -u
out=$(mktemp /tmp/cvh-wine-out-XXXXXX)
trap 'rm -f "$out"' EXIT
"$@" > "$out" 2>&1 &
pid=$!
shown=0
show() {
  local size
  size=$(stat -c %s "$out")
  if [ "$size" -gt "$shown" ]; then
    tail -c +$((shown + 1)) "$out" | head -c $((size - shown))
    shown=$size
  fi
}
result=
while kill -0 "$pid" 2>/dev/null; do
  show
  if grep -qE '^\[  PASSED  \]|^\[  FAILED  \] [0-9]+ tests?, listed below' "$out"; then
    result=seen
    break
  fi
  sleep 0.2
done
if [ -n "$result" ]; then
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    show
    echo "end_after_result.sh: the program did not end within 20 s of its result; ended" >&2
    status=0
    grep -qE '^\[  FAILED  \]' "$out" && status=1
    exit "$status"
  fi
fi
wait "$pid"
status=$?
show
if [ "$shown" -eq 0 ]; then
  echo "end_after_result.sh: the program ended with status $status without printing anything: it did not run its tests" >&2
  echo "end_after_result.sh: what Wine prints when it starts the program again to list its tests, with WINEDEBUG=err+all,warn+module:" >&2
  WINEDEBUG=err+all,warn+module "$@" --gtest_list_tests > "$out" 2>&1
  again=$?
  head -c 20000 "$out" >&2
  echo "end_after_result.sh: (that listing run ended with status $again)" >&2
  exit 1
fi
exit "$status"
