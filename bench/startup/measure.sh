#!/usr/bin/env bash
# Start-up benchmark: the launcher's shell against a minimal WebKitGTK window showing the
# same page, side by side in one run. For each program it measures
#   - the time from process start to the page's first invoke, and
#   - the resident memory of the program with all its web processes (the summed RSS of
#     its process tree), sampled SETTLE_MS after that first call.
# Each figure is the median of ROUNDS runs (the two programs alternate); every run gets
# fresh XDG folders. Goal: the shell within 1.2x of the minimal window on both.
#
#   bench/startup/measure.sh [--page DIR] [BUILD_DIR]
#
# Without --page the shell serves its embedded page and the minimal window the ui/
# folder. Should that page make no call at start (the placeholder page), both programs
# use bench/startup/page instead. BUILD_DIR defaults to build; when it holds no bench
# programs they are built on their own in build-startup.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${ROUNDS:-5}
settle_ms=${SETTLE_MS:-1500}
page=""
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --page) page=$(cd "$2" && pwd); shift 2 ;;
    *) build=$(cd "$1" && pwd); shift ;;
  esac
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" ${page:+--page "$page"} "$build"
fi

bindir="$build/bench/startup"
if [ ! -x "$bindir/startup_shell" ] || [ ! -x "$bindir/startup_plain" ]; then
  bindir="$root/build-startup"
  echo "building the bench programs in $bindir" >&2
  cmake -S "$here" -B "$bindir" -G Ninja >/dev/null
  cmake --build "$bindir" -j3 --target startup_shell startup_plain >/dev/null
fi

shell_args=()
if [ -n "$page" ]; then
  shell_args=(--page "$page")
elif ! grep -q 'invoke' "$root/ui/app.js"; then
  page="$here/page"
  shell_args=(--page "$page")
  echo "ui/app.js makes no call at start; both programs use $page" >&2
else
  page="$root/ui"
fi

work=$(mktemp -d /tmp/cvh-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT

# A process and all its descendants, one pid a line.
tree_pids() {
  local -a queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    local p=${queue[0]}
    queue=("${queue[@]:1}")
    echo "$p"
    local kids
    kids=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    for k in $kids; do queue+=("$k"); done
  done
}

# Summed VmRSS (kB) of the given pids.
sum_rss() {
  local sum=0 kb p
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' /proc/"$p"/status 2>/dev/null || true)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}

# run_one NAME PROGRAM ARGS... -> prints "<ms to first invoke> <kB>"
run_one() {
  local name=$1; shift
  local dir="$work/$name.$RANDOM"
  mkdir -p "$dir/home" "$dir/cache" "$dir/data" "$dir/config"
  local out="$dir/out"
  : >"$out"
  local start
  start=$(date +%s%N)
  HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" \
    XDG_CONFIG_HOME="$dir/config" "$@" --hold-ms $((settle_ms + 2000)) >"$out" 2>"$dir/err" &
  local pid=$!
  local waited=0
  until grep -q '^FIRST_INVOKE' "$out"; do
    sleep 0.02
    waited=$((waited + 20))
    if [ $waited -gt 30000 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$name: no invoke from the page (see $dir/err)" >&2
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "NA NA"
      return
    fi
  done
  local at
  at=$(awk '/^FIRST_INVOKE/ {print $2; exit}' "$out")
  sleep "$(awk -v ms="$settle_ms" 'BEGIN {printf "%.3f", ms / 1000}')"
  local -a pids
  mapfile -t pids < <(tree_pids "$pid")
  local rss
  rss=$(sum_rss "${pids[@]}")
  wait "$pid" 2>/dev/null || true
  # The web processes end shortly after the program; the next run starts on a quiet
  # machine only once they have.
  local left
  for ((left = 250; left > 0; left--)); do
    local alive=0 p
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.02
  done
  echo "$(( (at - start) / 1000000 )) $rss"
}

median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print "NA"; else print v[int((NR + 1) / 2)]}'; }
least() { sort -n | awk 'NR == 1 {print $1} END {if (NR == 0) print "NA"}'; }

declare -a shell_ms shell_kb plain_ms plain_kb
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then order=(shell plain); else order=(plain shell); fi
  for who in "${order[@]}"; do
    if [ "$who" = shell ]; then
      read -r ms kb < <(run_one shell "$bindir/startup_shell" "${shell_args[@]}")
      [ "$ms" != NA ] && shell_ms+=("$ms") && shell_kb+=("$kb")
    else
      read -r ms kb < <(run_one plain "$bindir/startup_plain" --page "$page")
      [ "$ms" != NA ] && plain_ms+=("$ms") && plain_kb+=("$kb")
    fi
    echo "round $((i + 1)) $who: ${ms} ms, ${kb} kB" >&2
  done
done

s_ms=$(printf '%s\n' "${shell_ms[@]:-}" | grep . | median)
s_kb=$(printf '%s\n' "${shell_kb[@]:-}" | grep . | median)
p_ms=$(printf '%s\n' "${plain_ms[@]:-}" | grep . | median)
p_kb=$(printf '%s\n' "${plain_kb[@]:-}" | grep . | median)
s_min=$(printf '%s\n' "${shell_ms[@]:-}" | grep . | least)
p_min=$(printf '%s\n' "${plain_ms[@]:-}" | grep . | least)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b}'; }

echo
echo "page: $page (median of $rounds rounds, memory sampled ${settle_ms} ms after the first invoke)"
printf '%-28s %12s %12s %8s\n' "" "shell" "minimal" "ratio"
printf '%-28s %12s %12s %8s\n' "start to first invoke (ms)" "$s_ms" "$p_ms" "$(ratio "$s_ms" "$p_ms")"
printf '%-28s %12s %12s %8s\n' "  fastest run (ms)" "$s_min" "$p_min" "$(ratio "$s_min" "$p_min")"
printf '%-28s %12s %12s %8s\n' "process tree RSS (MB)" \
  "$(awk -v k="$s_kb" 'BEGIN {printf "%.0f", k / 1024}')" \
  "$(awk -v k="$p_kb" 'BEGIN {printf "%.0f", k / 1024}')" "$(ratio "$s_kb" "$p_kb")"
echo "goal: ratio at most 1.20 on both (on a busy machine the times scatter: check the load)"
uptime
