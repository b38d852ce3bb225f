#!/bin/bash
# Runs a Windows test program's cases in one Wine process while CTest still reports each
# case on its own. Starting a program under Wine costs 0.5 to 7 s on a busy machine, which
# once per case was most of the Windows tests' time.
#
#   wine_batch.sh batch TARGET FILTER -- RUNNER... TEST.exe
#     CTest's fixture setup of one discovered group of TARGET's cases (FILTER is the
#     group's --gtest_filter): runs those of its cases that this CTest run selected in one
#     program and files each case's output and status under $CVH_WINE_BATCH/TARGET.
#   wine_batch.sh case TARGET -- RUNNER... TEST.exe --gtest_filter=CASE [ARGS...]
#     One case's test (TARGET's CROSSCOMPILING_EMULATOR): prints the case's filed output and
#     answers its status; a case that no batch planned runs alone, as before.
#
# Without CVH_WINE_BATCH (a folder of this CTest run, with the names of the tests it runs,
# one a line, in its file "plan": scripts/test-windows writes both) nothing is batched and
# every case runs alone. A case (or the program's start) that goes on for longer than
# CVH_WINE_CASE_TIMEOUT seconds (default 300) is ended and fails as timed out; a case during
# which the program ends fails with the program's status; either way the cases after it run
# in a new program.
set -u
mode=$1
shift

filed_dir() {
  printf '%s/%s' "$CVH_WINE_BATCH" "$1"
}

# The file name of a case's results: gtest names hold '/' for parameterised cases.
case_file() {
  printf '%s' "$1" | tr '/' '%'
}

if [ "$mode" = case ]; then
  target=$1
  [ "$2" = -- ] || { echo "wine_batch.sh: case TARGET -- COMMAND..." >&2; exit 2; }
  shift 2
  name=
  for arg in "$@"; do
    case $arg in
      --gtest_filter=*) name=${arg#--gtest_filter=} ;;
      --gtest_list_tests) name= ; break ;;
    esac
  done
  if [ -z "${CVH_WINE_BATCH:-}" ] || [ -z "$name" ]; then
    exec "$@"
  fi
  f=$(filed_dir "$target")/$(case_file "$name")
  if [ -f "$f.status" ]; then
    cat "$f.out"
    echo "wine_batch.sh: the lines above are this case's, from the one program that ran its group's cases (test $(cat "$f.batch") shows all of that run)"
    exit "$(cat "$f.status")"
  fi
  if [ -f "$f.planned" ]; then
    echo "wine_batch.sh: $name was to run in the program of test $(cat "$f.planned"), which filed no result for it: see that test's output" >&2
    exit 1
  fi
  exec "$@"
fi

[ "$mode" = batch ] || { echo "wine_batch.sh: batch or case" >&2; exit 2; }
target=$1
filter=$2
[ "$3" = -- ] || { echo "wine_batch.sh: batch TARGET FILTER -- COMMAND..." >&2; exit 2; }
shift 3
# The batch test's own name, for the cases' messages (CMake gives it).
batch_name=${CVH_WINE_BATCH_TEST:-"$target[$filter]"}
if [ -z "${CVH_WINE_BATCH:-}" ]; then
  echo "wine_batch.sh: CVH_WINE_BATCH is not set: $target's cases run one program each"
  exit 0
fi
limit=${CVH_WINE_CASE_TIMEOUT:-300}
dir=$(filed_dir "$target")
mkdir -p "$dir"
work=$(mktemp -d /tmp/cvh-wine-batch-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The group's cases, as the program lists them (Suite. lines, then indented case names with
# an optional "# GetParam() = ..." after them), less the disabled ones. A Windows program's
# lines end in CR LF: every reading of its output drops the CR.
"$@" --gtest_list_tests "--gtest_filter=$filter" > "$work/list" 2>&1
list_status=$?
awk '{ sub(/\r$/, "") } /^[^ ]/ { suite = $1; next } /^  [^ ]/ { print suite $1 }' "$work/list" | grep -v 'DISABLED_' > "$work/all"
if [ "$list_status" -ne 0 ] || [ ! -s "$work/all" ]; then
  cat "$work/list"
  echo "wine_batch.sh: listing $target's cases ($filter) failed with status $list_status: its cases run one program each"
  exit 0
fi
# Of them, those this CTest run selected, in the program's order.
grep -Fxf "$CVH_WINE_BATCH/plan" "$work/all" > "$work/todo"
count=$(wc -l < "$work/todo")
echo "wine_batch.sh: $count of the $(wc -l < "$work/all") cases of $target ($filter) run in one program"
[ "$count" -gt 0 ] || exit 0
while read -r name; do
  printf '%s\n' "$batch_name" > "$dir/$(case_file "$name").planned"
done < "$work/todo"

# Files the cases that ended in LOG: their lines from "[ RUN      ]" to their result line.
file_results() {
  awk -v dir="$dir" -v batch="$batch_name" '
    function fname(n) { gsub("/", "%", n); return dir "/" n }
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { cur = substr($0, 14); buf = $0 "\n"; next }
    cur != "" {
      buf = buf $0 "\n"
      n = length(cur)
      for (i = 0; i < 3; i++) {
        tag = (i == 0) ? "[       OK ] " : (i == 1) ? "[  FAILED  ] " : "[  SKIPPED ] "
        if (substr($0, 1, 13 + n) == tag cur && (substr($0, 14 + n, 1) == " " || substr($0, 14 + n, 1) == ",")) {
          f = fname(cur)
          printf "%s", buf > (f ".out"); close(f ".out")
          print batch > (f ".batch"); close(f ".batch")
          print (i == 1 ? 1 : 0) > (f ".status"); close(f ".status")
          cur = ""
          break
        }
      }
    }' "$1"
}

# The case that LOG shows running (started and not ended), if any.
running_case() {
  awk '
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { cur = substr($0, 14); next }
    cur != "" && (index($0, "[       OK ] " cur) == 1 || index($0, "[  FAILED  ] " cur) == 1 || index($0, "[  SKIPPED ] " cur) == 1) { cur = "" }
    END { print cur }' "$1"
}

status=0
round=0
while [ -s "$work/todo" ]; do
  round=$((round + 1))
  log=$work/log.$round
  filter_now=$(paste -sd: "$work/todo")
  setsid "$@" "--gtest_filter=$filter_now" > "$log" 2>&1 &
  pid=$!
  shown=0
  current=
  since=$(date +%s)
  ended_by=
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.5
    size=$(stat -c %s "$log")
    if [ "$size" -gt "$shown" ]; then
      tail -c +$((shown + 1)) "$log" | head -c $((size - shown))
      shown=$size
    fi
    now_case=$(running_case "$log")
    if [ "$now_case" != "$current" ]; then
      current=$now_case
      since=$(date +%s)
    elif [ $(($(date +%s) - since)) -ge "$limit" ]; then
      kill -KILL -- "-$pid" 2>/dev/null
      ended_by=timeout
      break
    fi
  done
  wait "$pid"
  program_status=$?
  size=$(stat -c %s "$log")
  [ "$size" -gt "$shown" ] && tail -c +$((shown + 1)) "$log"
  file_results "$log"
  current=$(running_case "$log")
  if [ -n "$current" ]; then
    f=$dir/$(case_file "$current")
    awk -v cur="$current" '{ sub(/\r$/, "") } /^\[ RUN      \] / { on = (substr($0, 14) == cur) } on' "$log" > "$f.out"
    if [ "$ended_by" = timeout ]; then
      echo "wine_batch.sh: $current ran for over $limit s and was ended (timed out)" >> "$f.out"
    else
      echo "wine_batch.sh: the program ended with status $program_status during $current" >> "$f.out"
    fi
    printf '%s\n' "$batch_name" > "$f.batch"
    echo 1 > "$f.status"
  fi
  # What is left for a next program: the cases that filed nothing.
  : > "$work/left"
  while read -r name; do
    [ -f "$dir/$(case_file "$name").status" ] || printf '%s\n' "$name" >> "$work/left"
  done < "$work/todo"
  if cmp -s "$work/left" "$work/todo"; then
    # Not a single case ran: the program did not start its tests (end_after_result.sh has
    # said what Wine printed). Every case left fails with that, rather than running again;
    # this test passes, so that CTest still runs and reports those cases.
    while read -r name; do
      f=$dir/$(case_file "$name")
      { cat "$log"; echo "wine_batch.sh: the program ended with status $program_status before running any of its cases"; } > "$f.out"
      printf '%s\n' "$batch_name" > "$f.batch"
      echo 1 > "$f.status"
    done < "$work/todo"
    break
  fi
  if [ ! -s "$work/left" ] && [ -z "$current" ] && [ "$program_status" -ne 0 ] &&
     ! grep -q '^\[  FAILED  \]' "$log"; then
    echo "wine_batch.sh: every case passed, but the program ended with status $program_status"
    status=1
  fi
  mv "$work/left" "$work/todo"
done
exit "$status"
