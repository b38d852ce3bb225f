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
# a pipe open CTest waited on it long after the program and this script had ended.
set -u
out=$(mktemp /tmp/cvh-wine-out-XXXXXX)
"$@" > "$out" 2>&1 &
pid=$!
tail -n +1 -f "$out" &
follower=$!
finish() {
  sleep 0.3  # the follower's last reads
  kill "$follower" 2>/dev/null
  wait "$follower" 2>/dev/null
  rm -f "$out"
  exit "$1"
}
result=
while kill -0 "$pid" 2>/dev/null; do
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
    echo "end_after_result.sh: the program did not end within 20 s of its result; ended" >&2
    status=0
    grep -qE '^\[  FAILED  \]' "$out" && status=1
    finish "$status"
  fi
fi
wait "$pid"
finish $?
