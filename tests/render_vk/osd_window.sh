#!/bin/bash
# Runs the demo probe with a renderer in a private X server (tests/support/xvfb_run.sh) and shows
# the on-screen layer through keys typed with xdotool, dumping the window (xwd) each time:
#   f7.xwd     the SAVE STATES menu (F7), once the paused picture stands still
#   saved.xwd  the toast after S saved slot 1 from the menu
#   f8.xwd     the rewind strip (F8), once it stands still
#   f10.xwd    (vulkan) the in-game menu F10 opens, drawn with the built-in font
#   wide.xwd, back.xwd  the window resized to 1000 x 500 and back to 640 x 480
#   wide_f7.xwd  the SAVE STATES menu in the 1000 x 500 window
#   osd_window.sh <program link> <boot ROM> <game.toml> <renderer> <output directory>
# The program's output goes to standard output; the exit status is 3 when a step timed out (its
# name is printed), else 0.
set -u
program=$1 rom=$2 game=$3 renderer=$4 out=$5
log=$out/$renderer.log
PSX_REWIND=1 "$program" --no-launcher --renderer "$renderer" --bios "$rom" --game "$game" > "$log" 2>&1 &
pid=$!
finish() {
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  cat "$log"
}
fail() {
  echo "osd_window.sh: timed out waiting for $1"
  finish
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
# Dumps the window to $1 once five dumps in a row, 0.2 s apart, end in the same $2 bytes (the
# whole dump without $2: a paused picture; the bottom rows: a strip that stopped sliding), up to
# 60 s. A presenter starved of time under load may show one frame for a while, so one equal pair
# is not enough.
settled_dump() {
  local previous=$out/previous.xwd same=0
  xwd -id "$window" -silent > "$previous"
  for _ in $(seq 300); do
    sleep 0.2
    xwd -id "$window" -silent > "$1"
    if cmp -s <(tail -c "${2:-+1}" "$1") <(tail -c "${2:-+1}" "$previous"); then
      same=$((same + 1))
      [ "$same" -ge 4 ] && return 0
    else
      same=0
    fi
    cp "$1" "$previous"
  done
  return 1
}
# Dumps the window to $1 once two dumps in a row differ (the game runs again), up to 60 s.
running_dump() {
  local previous=$out/previous.xwd
  xwd -id "$window" -silent > "$previous"
  for _ in $(seq 300); do
    sleep 0.1
    xwd -id "$window" -silent > "$1"
    cmp -s "$1" "$previous" || return 0
    cp "$1" "$previous"
  done
  return 1
}
# Big-endian header word $2 of dump $1.
header_word() { od -An -tu1 -j$(($2 * 4)) -N4 "$1" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}'; }
# The pixel at ($2, $3) of dump $1 as six hex digits (32-bit pixels; any byte order: black is 0).
pixel() {
  local base=$(($(header_word "$1" 0) + $(header_word "$1" 19) * 12))
  od -An -tx1 -j$((base + $3 * $(header_word "$1" 12) + $2 * 4)) -N3 "$1" | tr -d ' '
}
# Dumps the window to $2 once it is $1 pixels wide and shows its picture letterboxed into that
# width: black at column $3 of row $4, the picture in column $5.
sized_dump() {
  for _ in $(seq 300); do
    sleep 0.2
    xwd -id "$window" -silent > "$2"
    [ "$(header_word "$2" 4)" = "$1" ] || continue
    [ "$3" -lt 0 ] || [ "$(pixel "$2" "$3" "$4")" = 000000 ] || continue
    [ "$(pixel "$2" "$5" "$4")" != 000000 ] && return 0
  done
  return 1
}
wait_for "demo: frame 60" || fail "demo: frame 60"
window=$(timeout 60 xdotool search --sync --onlyvisible --name Corvael | head -n1)
[ -n "$window" ] || fail "the window"
xdotool windowmove --sync "$window" 0 0
timeout 30 xdotool windowfocus --sync "$window"
xdotool key F7
settled_dump "$out/f7.xwd" || fail "the SAVE STATES menu"
xdotool key s
wait_for "corvael osd: Saved slot 1" || fail "the save"
running_dump "$out/saved.xwd" || fail "the menu to close"
xdotool key F8
wait_for "corvael osd: Rewind" || fail "F8"
settled_dump "$out/f8.xwd" $((640 * 4 * 60)) || fail "the rewind strip"
# The strip reads its keys from the keyboard state once a frame: Escape is held for a while.
xdotool keydown Escape
sleep 0.5
xdotool keyup Escape
if [ "$renderer" = vulkan ]; then
  # Keys reach the game once the strip has closed: F10 again every 2 s until the in-game menu's
  # panel shows (its accent outline at column 76 of the 640 x 480 canvas).
  shown=
  for _ in $(seq 30); do
    xdotool key F10
    for _ in $(seq 20); do
      xwd -id "$window" -silent > "$out/f10.xwd"
      case $(pixel "$out/f10.xwd" 76 240) in ff7c2d | 2d7cff) shown=1 && break 2 ;; esac
      sleep 0.1
    done
  done
  [ -n "$shown" ] || fail "the in-game menu"
  settled_dump "$out/f10.xwd" || fail "the in-game menu to stand still"
  xdotool key Escape
  running_dump "$out/resumed.xwd" || fail "the in-game menu to close"
fi
xdotool windowsize "$window" 1000 500
sized_dump 1000 "$out/wide.xwd" 166 250 167 || fail "the 1000 x 500 window"
# The SAVE STATES menu in the wide window keeps its shape: 667 x 500 from column 166.
xdotool key F7
settled_dump "$out/wide_f7.xwd" || fail "the SAVE STATES menu in the wide window"
xdotool key Escape
running_dump "$out/wide_closed.xwd" || fail "the SAVE STATES menu to close"
xdotool windowsize "$window" 640 480
sized_dump 640 "$out/back.xwd" -1 240 2 || fail "the 640 x 480 window"
finish
exit 0
