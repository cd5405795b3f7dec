#!/usr/bin/env bash
# Start-up benchmark: time from launch to the window shown, for the real
# window (bench_startup_window, the program's own start-up) against a bare
# Qt dialog of the same size and flags (bench_startup_dialog). Each program
# ends at its window's first paint, once the X server has the picture.
#
#   bench/startup.sh [BUILD_DIR]      runs: STARTUP_RUNS (20)
#
# Runs on a private Xvfb with a private session bus, as on a desktop, so
# neither program starts a bus of its own; one server and bus serve all
# runs. Prints the medians and their ratio; exit status 1 when the ratio is
# above the target, 1.15, or when a program fails or hangs: a run that does
# not end within STARTUP_TIMEOUT seconds (20) is stopped, and the failing
# program's own error output is shown.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${STARTUP_RUNS:-20}
limit=${STARTUP_TIMEOUT:-20}
target=1.15
window=$build/bin/bench_startup_window
dialog=$build/bin/bench_startup_dialog
for p in "$window" "$dialog"; do
  [ -x "$p" ] || { echo "build $p first (make build)" >&2; exit 2; }
done

# The X server's and the bus's own chatter is dropped; the script's own
# output, and a failing program's, reach stderr through fd 3.
if [ -z "${STARTUP_INSIDE:-}" ]; then
  export STARTUP_INSIDE=1
  exec 3>&2
  exec xvfb-run -a -s "-screen 0 1024x768x24" \
    dbus-run-session -- "${BASH_SOURCE[0]}" "$build" 2>/dev/null
fi
exec 2>&3 3>&-

export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" # the window reads no file from the current directory

# One run of a program that must end on its own, with status 0, within
# $limit seconds; otherwise the reason and the program's error output are
# shown and the benchmark fails.
checked_run() { # program
  local status=0
  timeout "$limit" "$1" >/dev/null 2>"$work/stderr.txt" || status=$?
  [ "$status" -eq 0 ] && return 0
  if [ "$status" -eq 124 ]; then
    echo "$1: no window shown within $limit s (stopped)" >&2
  else
    echo "$1: exited with status $status" >&2
  fi
  sed 's/^/  | /' "$work/stderr.txt" >&2
  exit 1
}

# The load of a shared machine drifts, so the two programs take turns: in
# rounds of five runs each (hyperfine), or one run each (a plain loop).
# Each round starts with a checked warm-up run. Every run's wall time in
# seconds goes to $work/<name>.times.
rounds=$(( (runs + 4) / 5 ))
one_round() { # program name runs
  checked_run "$1" # warm-up
  if command -v hyperfine >/dev/null 2>&1; then
    local status=0
    timeout $(($3 * limit)) hyperfine -N --runs "$3" --export-json "$work/run.json" "$1" \
      >/dev/null 2>"$work/hyperfine.txt" || status=$?
    if [ "$status" -ne 0 ]; then
      [ "$status" -eq 124 ] && echo "$1: $3 runs took more than $(($3 * limit)) s (stopped)" >&2
      sed 's/^/  | /' "$work/hyperfine.txt" >&2
      checked_run "$1" # shows the program's own reason, when it fails again
      exit 1
    fi
    python3 -c "import json,sys; print('\n'.join(str(t) for t in json.load(open(sys.argv[1]))['results'][0]['times']))" \
      "$work/run.json" >>"$work/$2.times"
  else
    for _ in $(seq "$3"); do
      start=$(date +%s%N); checked_run "$1"; end=$(date +%s%N)
      awk -v ns=$((end - start)) 'BEGIN { print ns / 1e9 }' >>"$work/$2.times"
    done
  fi
}
per_round=5; command -v hyperfine >/dev/null 2>&1 || { per_round=1; rounds=$runs; }
for _ in $(seq "$rounds"); do
  one_round "$dialog" dialog "$per_round"
  one_round "$window" window "$per_round"
done
median_ms() {
  python3 -c "import statistics,sys; print('%.1f' % (statistics.median(float(l) for l in open(sys.argv[1])) * 1000))" "$1"
}
dialog_ms=$(median_ms "$work/dialog.times")
window_ms=$(median_ms "$work/window.times")
runs=$(wc -l <"$work/window.times")
ratio=$(awk -v w="$window_ms" -v d="$dialog_ms" 'BEGIN { printf "%.2f", w / d }')
met=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "met" : "MISSED" }')

tool=loop; command -v hyperfine >/dev/null 2>&1 && tool=hyperfine
echo "Start-up to the window shown (Xvfb, median of $runs runs, $tool)"
printf '%-14s %10s\n' program median_ms
printf '%-14s %10s\n' "bare dialog" "$dialog_ms" "TForm1" "$window_ms"
printf 'ratio %s (target <= %s: %s)\n' "$ratio" "$target" "$met"
[ "$met" = met ]
