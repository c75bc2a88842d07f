#!/bin/bash
# Runs the demo probe in a private X server (tests/support/xvfb_run.sh) and types on its window with xdotool: X (Cross),
# then Up and Down, each after the demo answered the previous key on its TTY.
#   input_window.sh <program link> <boot ROM> <demo cue> <screenshot path>
# The program's output goes to standard output; the exit status is the program's, or 3 when a
# step timed out (its name is printed).
set -u
program=$1 rom=$2 cue=$3 shot=$4
log=$(mktemp)
DEMO_SHOT="$shot" DEMO_SHOT_FRAME=${DEMO_SHOT_FRAME:-900} DEMO_STOP_FRAME=${DEMO_STOP_FRAME:-910} \
  "$program" --no-launcher --bios "$rom" --disc "$cue" > "$log" 2>&1 &
pid=$!
fail() {
  echo "input_window.sh: timed out waiting for $1"
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  cat "$log"
  rm -f "$log"
  exit 3
}
wait_for() {  # a line of the program's output, up to 60 s
  for _ in $(seq 600); do
    grep -qF "$1" "$log" && return 0
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_for "demo: frame 60" || fail "demo: frame 60"
window=$(timeout 60 xdotool search --sync --onlyvisible --name Corvael | head -n1)
[ -n "$window" ] || fail "the window"
timeout 30 xdotool windowfocus --sync "$window"
press() {  # key, then the line that shows the demo saw it
  xdotool keydown "$1"
  sleep 0.2
  xdotool keyup "$1"
  wait_for "$2" || fail "$2"
}
press x "demo: palette 1"
press Up "demo: speed 3"
press Down "demo: speed 2"
wait "$pid"
status=$?
cat "$log"
rm -f "$log"
exit $status
