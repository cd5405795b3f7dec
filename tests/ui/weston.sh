#!/usr/bin/env bash
# Runs a program as a client of a private, headless weston (Wayland), with
# Qt on its Wayland platform. weston decorates no window itself, so Qt
# would draw the title bars.
# Usage: weston.sh PROGRAM [ARGUMENT...]
set -euo pipefail
runtime=$(mktemp -d)
chmod 700 "$runtime"
weston_pid=
cleanup() {
  if [ -n "$weston_pid" ]; then kill "$weston_pid" 2>/dev/null || true; wait "$weston_pid" 2>/dev/null || true; fi
  rm -rf "$runtime"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$runtime
socket=ttsprobe-test
weston --backend=headless-backend.so --use-pixman --socket="$socket" --idle-time=0 \
  --width=1024 --height=768 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$runtime/$socket" ]; then
  echo "weston.sh: weston did not start" >&2
  sed 's/^/  | /' "$runtime/weston.log" >&2
  exit 1
fi
status=0
WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland "$@" || status=$?
exit "$status"
