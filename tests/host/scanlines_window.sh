#!/bin/bash
# Runs the demo probe on the OpenGL renderer in a private X server (tests/support/xvfb_run.sh) and
# presses F6 twice through xdotool, with a window dump (xwd) before the first press, after it and
# after the second. Each dump waits for two more of the demo's frame lines (120 frames) after its
# key, so the picture shows what the key did.
#   scanlines_window.sh <program link> <boot ROM> <demo cue> <dump before> <dump on> <dump off>
# The program's output goes to standard output; the exit status is 0 when the three dumps were
# taken, or 3 when a step timed out (its name is printed).
set -u
program=$1 rom=$2 cue=$3 before=$4 on=$5 off=$6
log=$(mktemp)
DEMO_STOP_FRAME=${DEMO_STOP_FRAME:-100000} "$program" --no-launcher --renderer opengl --bios "$rom" --disc "$cue" \
  > "$log" 2>&1 &
pid=$!
finish() {
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  cat "$log"
  rm -f "$log"
}
fail() {
  echo "scanlines_window.sh: timed out waiting for $1"
  finish
  exit 3
}
wait_for() {  # a line of the program's output, up to 120 s
  for _ in $(seq 1200); do
    grep -qF "$1" "$log" && return 0
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}
frames_after() {  # two frame lines after the current count
  local want=$(( $(grep -c "demo: frame" "$log") + 2 ))
  for _ in $(seq 1200); do
    [ "$(grep -c "demo: frame" "$log")" -ge "$want" ] && return 0
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_for "demo: frame 60" || fail "demo: frame 60"
window=$(timeout 60 xdotool search --sync --onlyvisible --name Corvael | head -n1)
[ -n "$window" ] || fail "the window"
timeout 30 xdotool windowfocus --sync "$window"
xwd -id "$window" -silent > "$before"
xdotool key F6
frames_after || fail "frames after the first F6"
xwd -id "$window" -silent > "$on"
xdotool key F6
frames_after || fail "frames after the second F6"
xwd -id "$window" -silent > "$off"
finish
exit 0
