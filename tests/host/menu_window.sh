#!/bin/bash
# Runs the demo probe on the OpenGL renderer in a private X server (tests/support/xvfb_run.sh) and opens the in-game
# settings menu with F10 through xdotool: window dumps (xwd) before and while the menu is open,
# the demo's frame lines stop while the menu pauses it, Escape closes it and the demo runs on to
# its stop frame.
#   menu_window.sh <program link> <boot ROM> <demo cue> <dump before> <dump open>
# The program's output goes to standard output, then "menu_window: paused=<0|1>"; the exit
# status is the program's, or 3 when a step timed out (its name is printed).
set -u
program=$1 rom=$2 cue=$3 before=$4 open=$5
log=$(mktemp)
DEMO_STOP_FRAME=${DEMO_STOP_FRAME:-400} "$program" --no-launcher --renderer opengl --bios "$rom" --disc "$cue" > "$log" 2>&1 &
pid=$!
fail() {
  echo "menu_window.sh: timed out waiting for $1"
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
wait_for "in-game menu ready (tamsel-ui)" || fail "the menu provider"
wait_for "demo: frame 60" || fail "demo: frame 60"
window=$(timeout 60 xdotool search --sync --onlyvisible --name Corvael | head -n1)
[ -n "$window" ] || fail "the window"
timeout 30 xdotool windowfocus --sync "$window"
xwd -id "$window" -silent > "$before"
xdotool key F10
sleep 3
frames_open=$(grep -c "demo: frame" "$log")
xwd -id "$window" -silent > "$open"
sleep 3
frames_later=$(grep -c "demo: frame" "$log")
xdotool key Escape
wait "$pid"
status=$?
cat "$log"
rm -f "$log"
echo "menu_window: paused=$([ "$frames_open" = "$frames_later" ] && echo 1 || echo 0)"
exit $status
