#!/bin/bash
# Runs a Windows test program under Wine and answers its status:
#   end_after_result.sh WINE TEST.exe [ARGS...]
# On a busy machine Wine now and then leaves a test program running after it has printed
# its result (the last line of a Google Test run); it never ends by itself then. Once that
# line is out the program has 20 s to end; after that it is ended and its printed result
# is its status. Output passes through as it comes, so a run that hangs before its result
# still shows how far it got.
set -u
out=$(mktemp /tmp/cvh-wine-out-XXXXXX)
"$@" > >(tee "$out") 2>&1 &
pid=$!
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
    sleep 0.2  # the rest of the output through tee
    echo "end_after_result.sh: the program did not end within 20 s of its result; ended" >&2
    status=0
    grep -qE '^\[  FAILED  \]' "$out" && status=1
    rm -f "$out"
    exit "$status"
  fi
fi
wait "$pid"
status=$?
rm -f "$out"
exit "$status"
