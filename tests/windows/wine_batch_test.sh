#!/bin/bash
# Checks tests/windows/wine_batch.sh and end_after_result.sh against a stand-in test program
# (a script that prints what a Google Test program prints): each case's filed result, a
# case that ends the program or hangs, a program that prints nothing, and the fall-back to
# one program per case.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/cvh-wine-batch-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The stand-in: Batch.<Kind><n> cases pass, fail, skip, end the program with status 3, or
# hang; FAKE_SILENT=1 makes a run of cases (not a listing) end at once without a word.
cat > "$work/program.sh" <<'EOF'
#!/bin/bash
# Its lines end in CR LF, as a Windows program's do.
say() { printf '%s\r\n' "$*"; }
[ "${FAKE_SILENT:-}" = 1 ] && [[ " $* " != *" --gtest_list_tests "* ]] && exit 0
filter=
for a in "$@"; do
  case $a in --gtest_filter=*) filter=${a#--gtest_filter=} ;; esac
done
say "Running main() from gtest_main.cc"
if [[ " $* " == *" --gtest_list_tests "* ]]; then
  # Only the filters wine_batch.sh gives: "*", "Batch.*" or "-Other.*".
  printf 'Batch.\r\n  Pass1\r\n  Fail1\r\n  Skip1\r\n  Crash1\r\n  Pass2\r\n  Hang1\r\n  Pass3\r\n  DISABLED_Off\r\n'
  [ "$filter" = "*" ] && printf 'Other.\r\n  Pass1\r\n'
  exit 0
fi
echo "$filter" >> "$FAKE_RUNS"
failed=0
for t in ${filter//:/ }; do
  say "[ RUN      ] $t"
  say "output of $t"
  case $t in
    *.Pass*) say "[       OK ] $t (1 ms)" ;;
    *.Fail*) say "expected 1, got 2"; say "[  FAILED  ] $t (1 ms)"; failed=1 ;;
    *.Skip*) say "[  SKIPPED ] $t (0 ms)" ;;
    *.Crash*) exit 3 ;;
    *.Hang*) sleep 600 ;;
  esac
done
if [ "$failed" = 1 ]; then say "[  FAILED  ] 1 test, listed below:"; else say "[  PASSED  ] some tests."; fi
exit "$failed"
EOF

export CVH_WINE_BATCH=$work/run FAKE_RUNS=$work/runs
mkdir -p "$CVH_WINE_BATCH"
printf '%s\n' Batch.Pass1 Batch.Fail1 Batch.Skip1 Batch.Crash1 Batch.Pass2 Batch.Hang1 Batch.Pass3 \
  > "$CVH_WINE_BATCH/plan"
CVH_WINE_CASE_TIMEOUT=2 bash "$here/wine_batch.sh" batch prog 'Batch.*' -- bash "$work/program.sh" > "$work/batch.out" 2>&1
[ $? -eq 0 ] || fail "the batch failed: $(cat "$work/batch.out")"
# Crash1 ends the first program and Hang1 the second: the rest goes on in a new one.
expected_runs="Batch.Pass1:Batch.Fail1:Batch.Skip1:Batch.Crash1:Batch.Pass2:Batch.Hang1:Batch.Pass3
Batch.Pass2:Batch.Hang1:Batch.Pass3
Batch.Pass3"
[ "$(cat "$FAKE_RUNS")" = "$expected_runs" ] || fail "programs run: $(cat "$FAKE_RUNS")"

# Each case answers its own status and only its own lines.
while read -r name want_status want_text; do
  out=$(bash "$here/wine_batch.sh" case prog -- bash "$work/program.sh" "--gtest_filter=$name" 2>&1)
  got=$?
  [ "$got" -eq "$want_status" ] || fail "$name answered $got, not $want_status: $out"
  [[ $out == *"${want_text//_/ }"* ]] || fail "$name's output lacks '$want_text': $out"
  [[ $out == *"output of $name"* ]] || fail "$name's output lacks its own lines: $out"
  [ "$(grep -c '^\[ RUN' <<< "$out")" -eq 1 ] || fail "$name's output holds other cases: $out"
done <<'EOF'
Batch.Pass1 0 [_______OK_]_Batch.Pass1
Batch.Fail1 1 expected_1,_got_2
Batch.Skip1 0 [__SKIPPED_]
Batch.Crash1 1 ended_with_status_3_during_Batch.Crash1
Batch.Pass2 0 [_______OK_]_Batch.Pass2
Batch.Hang1 1 timed_out
Batch.Pass3 0 [_______OK_]_Batch.Pass3
EOF

# A case no batch planned runs alone, in a program of its own.
: > "$FAKE_RUNS"
out=$(bash "$here/wine_batch.sh" case prog -- bash "$work/program.sh" --gtest_filter=Other.Pass1 2>&1)
[ $? -eq 0 ] && [ "$(cat "$FAKE_RUNS")" = Other.Pass1 ] || fail "an unplanned case did not run alone: $out"

# A program that prints nothing ran no case: every planned case fails and says so.
rm -rf "$CVH_WINE_BATCH/prog2"
printf '%s\n' Batch.Pass1 Batch.Pass2 > "$CVH_WINE_BATCH/plan"
FAKE_SILENT=1 bash "$here/wine_batch.sh" batch prog2 'Batch.*' -- \
  bash "$here/end_after_result.sh" bash "$work/program.sh" > "$work/silent.out" 2>&1
for name in Batch.Pass1 Batch.Pass2; do
  out=$(bash "$here/wine_batch.sh" case prog2 -- bash "$work/program.sh" "--gtest_filter=$name" 2>&1)
  [ $? -ne 0 ] && [[ $out == *"before running any of its cases"* ]] || fail "silent program, $name: $out"
done

# end_after_result.sh: a program that ends at once without printing anything fails, even
# with status 0, and says that it did not run its tests.
out=$(FAKE_SILENT=1 bash "$here/end_after_result.sh" bash "$work/program.sh" --gtest_filter=Batch.Pass1 2>&1)
[ $? -ne 0 ] && [[ $out == *"did not run its tests"* ]] || fail "a silent program passed: $out"
# ... and every line of a program that ends at once reaches the output.
unset CVH_WINE_BATCH
out=$(bash "$here/end_after_result.sh" bash "$work/program.sh" --gtest_filter=Batch.Pass1 2>&1)
[ $? -eq 0 ] && [[ $out == *"[  PASSED  ]"* ]] || fail "a quick program's output was lost: $out"

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
