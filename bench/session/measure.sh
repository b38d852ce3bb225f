#!/usr/bin/env bash
# Session benchmark: what the launcher costs while the game runs, against a minimal
# WebKitGTK window showing the same page (bench/startup's startup_plain), side by side in
# one run, on a virtual display with software rendering.
#
# The launcher side is the real window's test variant (cvh-test-window) in the loopback
# deployment of the real-window tests: Play is pressed, the stand-in game joins and keeps
# running through the whole measured span, and the session polls at the launcher's own
# timings. Measuring starts SETTLE seconds after the session reports "playing" (for the
# minimal window: after the page's first call) and lasts SPAN. For each tree (the launcher
# with its web and network processes; the minimal window with its processes; the game and
# Steam stand-ins are not part of it) it reports
#   - the CPU time of every process in it (utime + stime), as CPU-seconds per minute,
#   - the summed PSS and RSS (/proc/<pid>/smaps_rollup) at the end of the span,
#   - the display server's CPU over the same span (the paints the tree asked of it),
# each the median over the rounds (the two programs alternate, ABBA...), and the ratios.
# With --threads, the launcher tree's busiest threads over the span (summed per process
# and thread name over the rounds) follow. With --hidden, both windows are hidden (unmapped,
# which GTK takes for minimised) before settling, as a player's window is while they play:
# a launcher run counts only once its page has said it is hidden.
#
#   bench/session/measure.sh [--rounds N] [--span SECONDS] [--settle SECONDS] [--threads]
#                            [--hidden] [--keep DIR] [--no-build] [BUILD_DIR]
#
# Defaults: 3 rounds (3 + 3 runs), a span of 300 s, 10 s to settle, BUILD_DIR build (the
# programs it needs are built there first, unless --no-build: to measure a build kept as
# it was while the sources move on). --keep DIR keeps each run's raw figures and logs.
# The launcher's runs start the stand-in game, which tests and other benchmarks find by its
# process name: each such run holds /tmp/cvh-game.lock (waiting for it first), so no test
# that starts the game runs meanwhile.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=3
span=300
settle=10
threads=0
hidden=0
keep=""
make=1
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --span) span=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --threads) threads=1; shift ;;
    --hidden) hidden=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    --no-build) make=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "measure.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$(realpath -m "$1"); shift ;;
  esac
done

if [ -z "${DISPLAY:-}" ]; then
  opts=(--rounds "$rounds" --span "$span" --settle "$settle")
  [ "$threads" = 1 ] && opts+=(--threads)
  [ "$hidden" = 1 ] && opts+=(--hidden)
  [ -n "$keep" ] && opts+=(--keep "$keep")
  [ "$make" = 0 ] && opts+=(--no-build)
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" "${opts[@]}" "$build"
fi
# Software rendering, as on a machine without a usable GPU driver; the same for both.
export LIBGL_ALWAYS_SOFTWARE=1

targets=(cvh-test-window cvh-test-steam-home cvh-test-steam cvh-test-game cvh-test-a2s-server startup_plain)
if [ "$make" = 1 ]; then
  echo "building ${targets[*]} in $build" >&2
  cmake --build "$build" -j"${JOBS:-2}" --target "${targets[@]}" >/dev/null
fi
export CVH_TEST_WINDOW="$build/src/app/cvh-test-window" \
  CVH_TEST_STEAM_HOME="$build/tests/support/steam/cvh-test-steam-home" \
  CVH_TEST_STEAM="$build/tests/support/game/cvh-test-steam" \
  CVH_TEST_GAME="$build/tests/support/game/cvh-test-game" \
  CVH_A2S_SERVER="$build/tests/support/a2s/cvh-test-a2s-server"
plain="$build/bench/startup/startup_plain"

work=$(mktemp -d /tmp/cvh-session-XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ -n "$keep" ]; then mkdir -p "$keep"; keep=$(cd "$keep" && pwd); fi
tck=$(getconf CLK_TCK)

# A process and all its descendants, one pid a line, leaving out the stand-in game and
# Steam (the launcher starts them; they are not its cost).
tree_pids() {
  local -a queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    local p=${queue[0]} comm
    queue=("${queue[@]:1}")
    comm=$(cat /proc/"$p"/comm 2>/dev/null) || continue
    case "$comm" in ProjectZomboid6* | steam | cvh-test-steam) continue ;; esac
    echo "$p"
    local kids
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    for k in $kids; do queue+=("$k"); done
  done
}

# One snapshot of the pids' CPU time, read in one pass so that a tree of many threads is
# seen at one moment (a fork or two per thread took tens of seconds on a loaded machine):
# "P pid ticks" for each process (utime + stime of the whole process) and, with --threads,
# "T pid/tid process-name thread-name ticks" for each of its threads (the main thread's
# name marked "(main)": WebKit's and the launcher's unnamed threads carry the process's name).
snapshot() {
  local -a files=()
  local p
  for p in "$@"; do
    files+=(/proc/"$p"/stat)
    if [ "$threads" = 1 ]; then files+=(/proc/"$p"/task/*/stat); fi
  done
  [ ${#files[@]} -gt 0 ] || return 0
  # Lines come as "/proc/P/stat:<stat>" and "/proc/P/task/T/stat:<stat>", a process before its
  # threads; a name is what lies between the first "(" and the last ")".
  grep -sH '' "${files[@]}" | awk '{
    colon = index($0, ":"); path = substr($0, 1, colon - 1); line = substr($0, colon + 1)
    lp = index(line, "("); rp = match(line, /\) [^)]*$/)
    name = substr(line, lp + 1, rp - lp - 1); gsub(/ /, "_", name)
    split(substr(line, rp + 2), f, " ")
    n = split(path, part, "/")
    if (n == 4) { proc[part[3]] = name; print "P", part[3], f[12] + f[13] }
    else print "T", part[3] "/" part[5], proc[part[3]], name (part[3] == part[5] ? "(main)" : ""), f[12] + f[13]
  }' || true
}

# The CPU ticks of one process (0 once it is gone).
ticks_of() { snapshot "$1" | awk '$1 == "P" {t = $3} END {print t + 0}'; }

# Summed "PSS RSS" (kB) of the pids.
sum_memory() {
  local p
  for p in "$@"; do cat /proc/"$p"/smaps_rollup 2>/dev/null || true; done |
    awk '/^Pss:/ {pss += $2} /^Rss:/ {rss += $2} END {print pss + 0, rss + 0}'
}

# The X server of this display.
display_pid() {
  local p
  for p in /proc/[0-9]*; do
    local cmd
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    case "$cmd" in Xvfb\ "$DISPLAY"\ *) echo "${p#/proc/}"; return ;; esac
  done
}
xserver=$(display_pid)

# Waits up to $2 seconds for a line matching $3 in file $1; fails when pid $4 ends first.
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3 pid=$4 waited=0
  until grep -q "$pattern" "$file" 2>/dev/null; do
    if [ "$waited" -ge $((seconds * 10)) ] || ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# measure_tree DIR PID [HIDDEN_LINE]: settles, then measures the tree of PID over the span;
# prints "<CPU-s per minute> <PSS kB> <RSS kB> <X server CPU-s per minute>". With --hidden
# its windows are hidden first, and a run whose out file then lacks HIDDEN_LINE (when
# given) prints "NA NA NA NA".
measure_tree() {
  local dir=$1 pid=$2 told=${3:-}
  if [ "$hidden" = 1 ] && ! python3 "$here/x_window.py" unmap "$pid" >/dev/null; then
    echo "no window of $pid to hide" >&2
    echo "NA NA NA NA"
    return
  fi
  sleep "$settle"
  if [ "$hidden" = 1 ] && [ -n "$told" ] && ! grep -q "$told" "$dir/out"; then
    echo "the page of $pid did not say it was hidden" >&2
    echo "NA NA NA NA"
    return
  fi
  local -a pids
  local x0=0 x1=0 t0 t1
  mapfile -t pids < <(tree_pids "$pid")
  snapshot "${pids[@]}" >"$dir/snap0"
  [ -n "$xserver" ] && x0=$(ticks_of "$xserver")
  t0=$(date +%s%N)
  sleep "$span"
  mapfile -t pids < <(tree_pids "$pid")
  if [ ${#pids[@]} -eq 0 ]; then
    echo "the tree of $pid was gone before the span ended" >&2
    echo "NA NA NA NA"
    return
  fi
  snapshot "${pids[@]}" >"$dir/snap1"
  [ -n "$xserver" ] && x1=$(ticks_of "$xserver")
  t1=$(date +%s%N)
  local memory
  memory=$(sum_memory "${pids[@]}")
  for p in "${pids[@]}"; do echo "$p $(cat /proc/"$p"/comm 2>/dev/null)"; done >"$dir/tree"
  awk '$1 == "P" {print $2, $3}' "$dir/snap0" >"$dir/ticks0"
  awk '$1 == "P" {print $2, $3}' "$dir/snap1" >"$dir/ticks1"
  if [ "$threads" = 1 ]; then
    # Threads that ended during the span are not listed; their time stays in the process's.
    awk 'NR == FNR {if ($1 == "T") t0[$2] = $5; next}
         $1 == "T" {print $3, $4, $5 - ($2 in t0 ? t0[$2] : 0)}' \
      "$dir/snap0" "$dir/snap1" >"$dir/threads"
  fi
  # A process that started during the span counts from zero.
  awk -v tck="$tck" -v ns=$((t1 - t0)) -v mem="$memory" -v xt=$((x1 - x0)) \
    'NR == FNR {t0[$1] = $2; next} {sum += $2 - ($1 in t0 ? t0[$1] : 0)}
     END {min = ns / 6e10; printf "%.3f %s %.3f\n", sum / tck / min, mem, xt / tck / min}' \
    "$dir/ticks0" "$dir/ticks1"
}

# Waits for the processes of a tree to end, so the next run starts on a quiet display.
wait_gone() {
  local left p alive
  for ((left = 300; left > 0; left--)); do
    alive=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && return
    sleep 0.1
  done
}

run_launcher() {
  local dir=$1
  exec 9>/tmp/cvh-game.lock
  if ! flock -n 9; then
    echo "waiting for /tmp/cvh-game.lock (a test or benchmark runs the stand-in game)" >&2
    flock 9
  fi
  # The game would outlive the measured span by far; it is ended once the span is over.
  node "$here/session.mjs" $(((settle + span + 600) * 1000)) >"$dir/out" 2>"$dir/err" &
  local node=$!
  local figures="NA NA NA NA"
  if wait_for_line "$dir/out" 60 '^WINDOW ' "$node" && wait_for_line "$dir/out" 180 '^PLAYING' "$node"; then
    local pid
    pid=$(awk '/^WINDOW / {print $2; exit}' "$dir/out")
    mapfile -t kept < <(tree_pids "$pid")
    figures=$(measure_tree "$dir" "$pid" '^HIDDEN ')
    kill -TERM "$node" 2>/dev/null || true
    wait_for_line "$dir/out" 90 '^ENDED' "$node" || kill -TERM "$node" 2>/dev/null || true
    wait "$node" 2>/dev/null || true
    wait_gone "${kept[@]}"
    grep -q '^ENDED ok' "$dir/out" || echo "the session did not end well (see $dir/err)" >&2
  else
    echo "the session did not reach the game (see $dir/err)" >&2
    kill -TERM "$node" 2>/dev/null || true
    wait "$node" 2>/dev/null || true
  fi
  flock -u 9
  exec 9>&-
  echo "$figures"
}

# The minimal window closes itself only long after the span (it is ended here once measured),
# so a slow sample on a loaded machine cannot outlast it.
run_plain() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/cache" "$dir/data" "$dir/config"
  HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    "$plain" --page "$root/ui" --hold-ms $(((settle + span + 600) * 1000)) >"$dir/out" 2>"$dir/err" &
  local pid=$!
  local figures="NA NA NA NA"
  if wait_for_line "$dir/out" 60 '^FIRST_INVOKE' "$pid"; then
    mapfile -t kept < <(tree_pids "$pid")
    figures=$(measure_tree "$dir" "$pid")
  else
    echo "the minimal window made no call (see $dir/err)" >&2
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wait_gone "${kept[@]}"
  echo "$figures"
}

shown="shown"
[ "$hidden" = 1 ] && shown="hidden"
echo "$rounds + $rounds runs of ${span} s each (after ${settle} s to settle), windows $shown; load: $(uptime)" >&2
declare -a l_cpu l_pss l_rss l_x p_cpu p_pss p_rss p_x
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then order=(launcher minimal); else order=(minimal launcher); fi
  for who in "${order[@]}"; do
    dir="$work/$who.$i"
    mkdir -p "$dir"
    if [ "$who" = launcher ]; then
      read -r cpu pss rss x < <(run_launcher "$dir")
      [ "$cpu" != NA ] && l_cpu+=("$cpu") && l_pss+=("$pss") && l_rss+=("$rss") && l_x+=("$x")
    else
      read -r cpu pss rss x < <(run_plain "$dir")
      [ "$cpu" != NA ] && p_cpu+=("$cpu") && p_pss+=("$pss") && p_rss+=("$rss") && p_x+=("$x")
    fi
    echo "round $((i + 1)) $who: $cpu CPU-s/min, PSS $pss kB, RSS $rss kB, display $x CPU-s/min" >&2
  done
done

median() { grep . | sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "NA"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
med() { printf '%s\n' "$@" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b}'; }
mib() { awk -v k="$1" 'BEGIN {if (k == "NA") print "NA"; else printf "%.0f", k / 1024}'; }
pct() { awk -v c="$1" 'BEGIN {if (c == "NA") print "NA"; else printf "%.2f %%", c / 60 * 100}'; }

lc=$(med "${l_cpu[@]:-}") pc=$(med "${p_cpu[@]:-}")
lp=$(med "${l_pss[@]:-}") pp=$(med "${p_pss[@]:-}")
lr=$(med "${l_rss[@]:-}") pr=$(med "${p_rss[@]:-}")
lx=$(med "${l_x[@]:-}") px=$(med "${p_x[@]:-}")

echo
echo "median of ${#l_cpu[@]} launcher and ${#p_cpu[@]} minimal-window runs, ${span} s each, windows $shown"
printf '%-30s %12s %12s %8s\n' "" "launcher" "minimal" "ratio"
printf '%-30s %12s %12s %8s\n' "tree CPU-s per minute" "$lc" "$pc" "$(ratio "$lc" "$pc")"
printf '%-30s %12s %12s\n' "  share of one core" "$(pct "$lc")" "$(pct "$pc")"
printf '%-30s %12s %12s %8s\n' "tree PSS (MiB)" "$(mib "$lp")" "$(mib "$pp")" "$(ratio "$lp" "$pp")"
printf '%-30s %12s %12s %8s\n' "tree RSS (MiB)" "$(mib "$lr")" "$(mib "$pr")" "$(ratio "$lr" "$pr")"
printf '%-30s %12s %12s\n' "display server CPU-s per minute" "$lx" "$px"
echo "goal: the launcher's tree under 1 % of a core (0.6 CPU-s per minute), its PSS at most 0.70 of the minimal window's"

if [ "$threads" = 1 ]; then
  echo
  echo "the launcher tree's busiest threads (CPU-s per minute, mean over the runs)"
  cat "$work"/launcher.*/threads 2>/dev/null |
    awk -v tck="$tck" -v runs="${#l_cpu[@]}" -v span="$span" \
      '{t[$1 " " $2] += $3} END {for (k in t) if (t[k] > 0) printf "%8.3f  %s\n", t[k] / tck / runs / (span / 60), k}' |
    sort -gr | head -20
fi
uptime
if [ -n "$keep" ]; then cp -r "$work"/. "$keep"/; fi
