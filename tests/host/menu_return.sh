#!/bin/bash
# Runs the demo probe on a renderer (OpenGL when none is named) in a private X server started
# without the launcher, opens the in-game menu with F10 and picks System -> "Return to launcher"
# (pressed twice, as the menu asks) through xdotool; the program starts again on its launcher.
#   menu_return.sh <program link> <boot ROM> <demo cue> [renderer]
# The program's output goes to standard output; the exit status is 0 once the launcher is up, or 3
# when a step timed out (its name is printed).
set -u
program=$1 rom=$2 cue=$3 renderer=${4:-opengl}
log=$(mktemp)
"$program" --no-launcher --renderer "$renderer" --bios "$rom" --disc "$cue" > "$log" 2>&1 &
pid=$!
fail() {
  echo "menu_return.sh: timed out waiting for $1"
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
# xdotool's --sync waits without an end of its own: a window that never shows fails the step.
window=$(timeout 60 xdotool search --sync --onlyvisible --name Corvael | head -n1)
[ -n "$window" ] || fail "the window"
timeout 30 xdotool windowfocus --sync "$window"
xdotool key F10
sleep 2
# Sections Display, Graphics, System; in System: Resume game, Pause in menu, Return to launcher.
for key in Down Down Return Down Down Return Return; do
  xdotool key "$key"
  sleep 0.7
done
wait_for "[launcher] SDL runtime" || fail "the launcher"
kill "$pid" 2> /dev/null
wait "$pid" 2> /dev/null
cat "$log"
rm -f "$log"
exit 0
